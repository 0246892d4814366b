// The service's own methods.
#include "MethodRows.h"

namespace pomra::server {

using nlohmann::json;

// The handler ignores the caller and its parameters and returns a copy of the document that
// description() keeps. The result fields name the document's top-level members, so they must
// change together with what description() builds.
std::vector<Method> serviceMethods() {
  using T = Type;
  return {
      // ---- the service itself
      {"rpc.discover", Family::Service, Access::Anyone, kReads, Port::Calls,
       "This service's description: an OpenRPC document (openrpc 1.3.2) of every method, built from the server's "
       "method table, with the events port's notification and the code lists.",
       {}, {{"openrpc", T::Text},
        {"info", T::Object},
        {"servers", T::Array},
        {"methods", T::Array},
        {"x-notifications", T::Array},
        {"components", T::Object}},
       [](Call&, const Params&) { return description(); }},
  };
}

}  // namespace pomra::server
