#include "encoder/web.h"

#include "base/router.h"

namespace encoder {

http::Handler routes() {
  http::Router router;
  return router.handler();
}

}  // namespace encoder
