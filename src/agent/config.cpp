#include "agent/config.hpp"
// Implementation pending.
