#include "modules/base/RandomUuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace modules {

std::string randomUuid() {
  // A generator is not safe to share between threads; one per thread keeps the call lock-free.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace modules
