// Placeholder until the V4L2 driver lands.
#include "qev/media/camera_backend.hpp"

namespace qev::media {
namespace {
using tavro::support::err;
using tavro::support::Result;
class NoDriver final : public CameraDriver {
 public:
  bool real() const override { return true; }
  Result<std::vector<CameraDevice>, CameraError> enumerate() override {
    return std::vector<CameraDevice>{};
  }
  Result<std::unique_ptr<CameraStream>, CameraError> open(const CameraDevice&,
                                                          const CameraRequest&) override {
    return err(CameraError{CameraErrorKind::NotFound, {}});
  }
};
}  // namespace
std::unique_ptr<CameraDriver> make_v4l2_driver() { return std::make_unique<NoDriver>(); }
}  // namespace qev::media
