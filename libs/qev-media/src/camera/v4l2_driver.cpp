// The cameras of this machine through V4L2: listing the capture nodes and
// opening one (the capture itself is in v4l2_stream.cpp).
#include <dirent.h>
#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include "qev/media/camera_backend.hpp"
#include "v4l2_common.hpp"
#include "v4l2_stream.hpp"

namespace qev::media {
namespace impl {

// Lists the V4L2 capture nodes of the machine, gives each a stable id and a distinct label, and
// opens a stream by that id. enumerate() walks the node numbers in order, asks each node for its
// capabilities and passes over those that cannot be opened or cannot stream video. A machine
// without cameras therefore yields an empty list, not an error. Failed device calls are sorted by
// errno into denied, missing, busy and other, the last with the system's text.
CameraError v4l2_error(int errnum) {
  switch (errnum) {
    case EACCES:
    case EPERM:
      return {CameraErrorKind::Denied, {}};
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return {CameraErrorKind::NotFound, {}};
    case EBUSY:
      return {CameraErrorKind::InUse, {}};
    default:
      return {CameraErrorKind::Other, std::string("camera device error: ") + std::strerror(errnum)};
  }
}

std::vector<std::string> camera_labels(const std::vector<std::string>& names) {
  std::vector<std::string> labels;
  std::map<std::string, int> seen;
  for (const auto& name : names) {
    const bool blank =
        std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c) != 0; });
    std::string label = blank ? "Camera" : name;
    // Counted per label after blanks are replaced: "Cam", "", "Cam" become "Cam", "Camera", "Cam
    // (2)".
    const int n = ++seen[label];
    labels.push_back(n == 1 ? label : label + " (" + std::to_string(n) + ")");
  }
  return labels;
}

int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = v4l2_ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace impl

namespace {

using tavro::support::err;
using tavro::support::Result;

// Numbers of the /dev/videoN nodes, in order.
std::vector<int> video_nodes() {
  std::vector<int> nodes;
  DIR* dir = ::opendir("/dev");
  if (!dir) return nodes;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.substr(0, 5) != "video" || name.size() == 5) continue;
    const auto digits = name.substr(5);
    // Names with anything but digits after the prefix are passed over; the limit of six digits
    // keeps std::stoi within the range of int.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        digits.size() > 6)
      continue;
    nodes.push_back(std::stoi(std::string(digits)));
  }
  ::closedir(dir);
  // readdir gives no useful order. Sorting the numbers puts video2 before video10, which sorting
  // the names would not.
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

// The stable name of a node: its /dev/v4l/by-id link when it has one.
std::string stable_id(const std::string& node) {
  struct stat target {};
  if (::stat(node.c_str(), &target) != 0) return node;
  std::string best = node;
  if (DIR* dir = ::opendir("/dev/v4l/by-id")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string link = std::string("/dev/v4l/by-id/") + e->d_name;
      struct stat st {};
      // stat follows the link, so equal device numbers mean that it leads to this node. Of several
      // links the smallest name wins, which makes the id independent of directory order.
      if (::stat(link.c_str(), &st) == 0 && st.st_rdev == target.st_rdev &&
          (best == node || link < best))
        best = link;
    }
    ::closedir(dir);
  }
  return best;
}

class V4l2Driver final : public CameraDriver {
 public:
  bool real() const override { return true; }

  Result<std::vector<CameraDevice>, CameraError> enumerate() override {
    std::vector<std::string> ids, names;
    for (int n : video_nodes()) {
      const std::string node = "/dev/video" + std::to_string(n);
      // Opened just for the capability query and closed again before the next node, so listing
      // keeps no camera open.
      const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      v4l2_capability cap{};
      const bool ok = ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
      ::close(fd);
      if (!ok) continue;
      // The general field describes the device as a whole; where the driver fills in device_caps,
      // that one tells what this node can do.
      const std::uint32_t caps =
          (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
      // UVC cameras add a metadata-only node; only video capture nodes count.
      if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
      ids.push_back(stable_id(node));
      // The length is bounded by the array, so a name that fills it without a terminator is not
      // read past its end.
      names.emplace_back(reinterpret_cast<const char*>(cap.card),
                         strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
    }
    std::vector<CameraDevice> devices;
    const auto labels = impl::camera_labels(names);
    // ids and names grow in pairs and labels has one entry per name, so one index fits both.
    for (std::size_t i = 0; i < ids.size(); ++i) devices.push_back({ids[i], labels[i]});
    return devices;
  }

  Result<std::unique_ptr<CameraStream>, CameraError> open(const CameraDevice& device,
                                                          const CameraRequest& request) override {
    // The id is a path, either a by-id link or the node itself, so it can be opened as it stands.
    return impl::open_v4l2_stream(device.id, request);
  }
};

}  // namespace

std::unique_ptr<CameraDriver> make_v4l2_driver() {
  return std::make_unique<V4l2Driver>();
}

}  // namespace qev::media
