#include "sign/sign.hpp"
// Implementation pending.
