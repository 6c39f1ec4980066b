// Operations whose implementation has not landed yet; each moves to its own file when it does.
#include "agent/operations.hpp"

namespace tarn::agent {


}  // namespace tarn::agent
