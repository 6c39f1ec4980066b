#include "beacon/beacon.hpp"
// Implementation pending.
