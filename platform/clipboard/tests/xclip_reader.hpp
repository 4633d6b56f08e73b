#pragma once
// The clipboard read back through xclip while this thread turns the GTK main
// loop, so that an owner in this process answers xclip's requests meanwhile.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

namespace qev::clipboard::xclip {

// Turns the main loop until `f` is ready (at most 60 s), then takes its value.
template <class T>
T pump_until(std::future<T> f) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f.get();
}

inline std::string read() {
  return pump_until(std::async(std::launch::async, [] {
    std::string out;
    FILE* p = popen("xclip -selection clipboard -o 2>/dev/null", "r");
    if (!p) return std::string("<no xclip>");
    char buf[256];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }));
}

}  // namespace qev::clipboard::xclip
