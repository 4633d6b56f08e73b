#pragma once
// The start with a step that may adjust the session before its task runs
// (tests put peer records in place through it).
#include <functional>

#include "qev/engine/start.hpp"
#include "session.hpp"

namespace qev::engine::impl {

StartResult start_with(SessionConfig config, std::shared_ptr<rtc::RtcFactory> factory, SessionModules modules,
                       SessionRuntime runtime, const std::function<void(EngineSession&)>& prepare);

}  // namespace qev::engine::impl
