#include "qev/app/surface/app.hpp"

namespace qev::app::surface {

App::App(Runtime& runtime, const media::EnvSource& env, std::vector<std::string> args)
    : runtime_(runtime), env_(env), args_(std::move(args)), events_(*this) {}

}  // namespace qev::app::surface
