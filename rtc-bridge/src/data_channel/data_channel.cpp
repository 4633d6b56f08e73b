#include "rtc_bridge/data_channel.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "data_channel/channel_core.hpp"
#include "enum_table.hpp"
#include "rtc_bridge/runtime.hpp"
#include "webrtc/bridge_log.hpp"
#include "webrtc/loop_thread.hpp"

// Exported by the stack's library without a header: what its channel calls once
// both directions of its stream are closed.
extern "C" void gst_webrtc_data_channel_on_close(GstWebRTCDataChannel* channel);

namespace rtc_bridge {
namespace impl {
namespace {

constexpr std::string_view kDataChannelTag = "src/data_channel.cpp";

struct Handle {
  std::weak_ptr<ChannelCore> core;
};

void free_handle(gpointer data, GClosure*) {
  delete static_cast<Handle*>(data);
}

void deliver(ChannelCore& core, const DataBufferView& view) {
  if (core.observer) core.observer->on_message(view);
}

void post_state(const std::weak_ptr<ChannelCore>& weak) {
  auto core = weak.lock();
  if (!core) return;
  core->signaling->post([weak] {
    auto c = weak.lock();
    if (!c) return;
    const auto state = c->current_state();
    if (state == DataChannelState::Closed) c->release_stack_elements();
    if (!c->observer) return;
    if (state == c->last_reported) return;
    c->last_reported = state;
    c->observer->on_state_change(state);
  });
}

DataBufferView view_of(const ChannelCore::Message& m) {
  if (!m.binary)
    return {reinterpret_cast<const std::uint8_t*>(m.text.data()), m.text.size(), false};
  gsize size = 0;
  const void* data = m.bytes ? g_bytes_get_data(m.bytes.get(), &size) : nullptr;
  return {size ? static_cast<const std::uint8_t*>(data) : nullptr, size, true};
}

// Stack thread: takes the budget this message was admitted with.
void hold(ChannelCore& core, ChannelCore::Message& m) {
  if (!core.gate) return;
  gint id = -1;
  g_object_get(core.channel, "id", &id, nullptr);
  if (id < 0 || id > 0xffff) return;
  m.held = std::make_shared<ChannelCore::Held>(core.gate,
                                               core.gate->take(static_cast<std::uint16_t>(id)));
}

void post_message(const std::weak_ptr<ChannelCore>& weak, ChannelCore::Message m) {
  auto core = weak.lock();
  if (!core) return;
  hold(*core, m);
  core->signaling->post([weak, m = std::move(m)]() mutable {
    auto c = weak.lock();
    if (!c || c->abandoned) return;
    if (!c->ever_observed) {
      c->queued.push_back(std::move(m));
      return;
    }
    deliver(*c, view_of(m));
  });
}

void on_state_signal(GstWebRTCDataChannel*, gpointer data) {
  post_state(static_cast<Handle*>(data)->core);
}
void on_close_signal(GstWebRTCDataChannel* channel, gpointer data) {
  // Whatever the stream admitted and never emitted goes back to the budget.
  if (auto core = static_cast<Handle*>(data)->core.lock(); core && core->gate) {
    gint id = -1;
    g_object_get(channel, "id", &id, nullptr);
    if (id >= 0 && id <= 0xffff) core->gate->forget(static_cast<std::uint16_t>(id));
  }
  post_state(static_cast<Handle*>(data)->core);
}
void on_state_notify(GObject*, GParamSpec*, gpointer data) {
  post_state(static_cast<Handle*>(data)->core);
}
void on_error_signal(GstWebRTCDataChannel*, GError* error, gpointer data) {
  bridge_log(Severity::Warning, kDataChannelTag,
             std::string("data channel error: ") + (error && error->message ? error->message : ""));
  post_state(static_cast<Handle*>(data)->core);
}
void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  ChannelCore::Message m;
  m.binary = true;
  if (bytes) m.bytes = std::shared_ptr<GBytes>(g_bytes_ref(bytes), g_bytes_unref);
  post_message(static_cast<Handle*>(data)->core, std::move(m));
}
void on_message_string(GstWebRTCDataChannel*, gchar* str, gpointer data) {
  ChannelCore::Message m;
  m.binary = false;
  m.text = str ? str : "";
  post_message(static_cast<Handle*>(data)->core, std::move(m));
}
void on_buffered_notify(GObject* object, GParamSpec*, gpointer data) {
  auto core = static_cast<Handle*>(data)->core.lock();
  if (!core) return;
  guint64 buffered = 0;
  g_object_get(object, "buffered-amount", &buffered, nullptr);
  // What left the buffer is what was queued minus what is still buffered;
  // notifications come from several threads, so only growth is reported.
  {
    std::lock_guard lock(core->sent_mu);
    const std::uint64_t handed = core->queued_total > buffered ? core->queued_total - buffered : 0;
    if (handed <= core->handed) return;
    core->handed = handed;
    // One report at a time: it carries everything sent up to when it runs.
    if (core->report_posted) return;
    core->report_posted = true;
  }
  std::weak_ptr<ChannelCore> weak = core;
  core->signaling->post([weak] {
    auto c = weak.lock();
    if (!c) return;
    std::uint64_t sent = 0;
    {
      std::lock_guard lock(c->sent_mu);
      sent = c->handed - c->reported_sent;
      c->reported_sent = c->handed;
      c->report_posted = false;
    }
    if (sent > 0 && c->observer) c->observer->on_buffered_amount_change(sent);
  });
}

template <class F>
void connect(ChannelCore& core, const std::shared_ptr<ChannelCore>& self, const char* signal,
             F fn) {
  const gulong id = g_signal_connect_data(core.channel, signal, G_CALLBACK(fn), new Handle{self},
                                          free_handle, GConnectFlags(0));
  core.handlers.push_back(id);
}

// An appsrc or appsink, or a bin that holds just one (the stack wraps them so).
bool is_channel_end(GstElement* element) {
  auto app = [](GstElement* e) {
    GstElementFactory* factory = gst_element_get_factory(e);
    const std::string_view kind = factory ? GST_OBJECT_NAME(factory) : "";
    return kind == "appsrc" || kind == "appsink";
  };
  if (app(element)) return true;
  if (!GST_IS_BIN(element)) return false;
  GST_OBJECT_LOCK(element);
  GList* children = GST_BIN_CHILDREN(element);
  const bool one_app = children && !children->next && app(GST_ELEMENT(children->data));
  GST_OBJECT_UNLOCK(element);
  return one_app;
}

}  // namespace

ChannelCore::ChannelCore(GstWebRTCDataChannel* ch, LoopThread* loop, std::shared_ptr<ReceiveGate> g,
                         GstElement* element)
    : channel(ch), webrtc(element), signaling(loop), gate(std::move(g)) {
  gst_object_ref(channel);
  if (webrtc) gst_object_ref(webrtc);
}

ChannelCore::~ChannelCore() {
  detach();
  gst_object_unref(channel);
  if (webrtc) gst_object_unref(webrtc);
}

namespace {

std::vector<GstElement*> stack_ends(GstWebRTCDataChannel* channel, GstElement* webrtc) {
  std::vector<GstElement*> found;
  if (!webrtc) return found;
  // The stack's channel object names its appsrc and appsink in fields that no
  // header shows, right after the public part. Its first words are only
  // compared with the connection element's children, never followed.
  GTypeQuery base{}, derived{};
  g_type_query(GST_TYPE_WEBRTC_DATA_CHANNEL, &base);
  g_type_query(G_OBJECT_TYPE(channel), &derived);
  std::vector<gpointer> words;
  const std::size_t start =
      (base.instance_size + sizeof(gpointer) - 1) / sizeof(gpointer) * sizeof(gpointer);
  for (std::size_t at = start; at + sizeof(gpointer) <= derived.instance_size && words.size() < 8;
       at += sizeof(gpointer)) {
    gpointer word = nullptr;
    std::memcpy(&word, reinterpret_cast<const char*>(channel) + at, sizeof word);
    words.push_back(word);
  }
  // Channels come and go meanwhile: a partial walk would keep these for good.
  for (const auto& element : take_all<GstElement>(gst_bin_iterate_elements(GST_BIN(webrtc))))
    if (std::find(words.begin(), words.end(), element.get()) != words.end() &&
        is_channel_end(element.get()))
      found.push_back(GST_ELEMENT(gst_object_ref(element.get())));
  return found;
}

void remove_ends(GstElement* webrtc, const std::vector<GstElement*>& ends) {
  for (GstElement* element : ends) {
    gst_element_set_locked_state(element, TRUE);
    gst_element_set_state(element, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(webrtc), element);
    gst_object_unref(element);
  }
}

// The first pad of `element` in that direction, with a reference, or null.
GstPad* first_pad(GstElement* element, GstPadDirection direction) {
  GstPad* found = nullptr;
  GST_OBJECT_LOCK(element);
  for (GList* l = direction == GST_PAD_SRC ? element->srcpads : element->sinkpads; l && !found;
       l = l->next)
    found = GST_PAD(gst_object_ref(l->data));
  GST_OBJECT_UNLOCK(element);
  return found;
}

}  // namespace

void ChannelCore::release_stack_elements() {
  if (released || !webrtc) return;
  released = true;
  remove_ends(webrtc, stack_ends(channel, webrtc));
}

bool retire_cut_off_channel(GstWebRTCDataChannel* channel, GstElement* webrtc,
                            GstElement* sctpdec) {
  GstWebRTCDataChannelState state{};
  gint id = -1;
  g_object_get(channel, "ready-state", &state, "id", &id, nullptr);
  // Closed before it was announced: the stack keeps its elements all the same.
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) {
    remove_ends(webrtc, stack_ends(channel, webrtc));
    return true;
  }
  // A channel just begun is not linked yet, but its stream's pad is there.
  if (!sctpdec || id < 0) return false;
  if (GstPad* stream = gst_element_get_static_pad(sctpdec, ("src_" + std::to_string(id)).c_str())) {
    gst_object_unref(stream);
    return false;
  }
  auto ends = stack_ends(channel, webrtc);
  bool receiving = false;
  std::vector<GstPad*> sending;  // the transport's pads our side still sends on
  for (GstElement* end : ends) {
    if (GstPad* in = first_pad(end, GST_PAD_SINK)) {
      receiving = receiving || gst_pad_is_linked(in);
      gst_object_unref(in);
    }
    if (GstPad* out = first_pad(end, GST_PAD_SRC)) {
      if (GstPad* peer = gst_pad_get_peer(out)) sending.push_back(peer);
      gst_object_unref(out);
    }
  }
  if (ends.empty() || receiving) {
    for (GstElement* end : ends) gst_object_unref(end);
    for (GstPad* pad : sending) gst_object_unref(pad);
    return false;
  }
  // Our side's stream is reset too, so that the remote's close completes.
  for (GstPad* pad : sending) {
    if (GstElement* transport = gst_pad_get_parent_element(pad)) {
      gst_element_release_request_pad(transport, pad);
      gst_object_unref(transport);
    }
    gst_object_unref(pad);
  }
  // Closed as the stack would have: it drops the channel from its table, so
  // that a new stream of the same id makes a new channel instead of landing here.
  gst_webrtc_data_channel_on_close(channel);
  remove_ends(webrtc, ends);
  return true;
}

void ChannelCore::attach(const std::shared_ptr<ChannelCore>& self) {
  std::lock_guard lock(handlers_mu);
  self_weak = self;
  connect(*this, self, "on-open", on_state_signal);
  connect(*this, self, "on-close", on_close_signal);
  connect(*this, self, "on-error", on_error_signal);
  connect(*this, self, "notify::ready-state", on_state_notify);
  connect(*this, self, "on-message-data", on_message_data);
  connect(*this, self, "on-message-string", on_message_string);
  connect(*this, self, "notify::buffered-amount", on_buffered_notify);
}

void ChannelCore::detach() {
  std::lock_guard lock(handlers_mu);
  for (auto id : handlers) g_signal_handler_disconnect(channel, id);
  handlers.clear();
}

DataChannelState ChannelCore::current_state() const {
  if (closed_by_pc.load()) return DataChannelState::Closed;
  GstWebRTCDataChannelState state{};
  g_object_get(channel, "ready-state", &state, nullptr);
  return from_gst(state);
}

void ChannelCore::force_closed() {
  closed_by_pc.store(true);
  post_state(self_weak);
}

}  // namespace impl

std::string_view text(SendError error) {
  switch (error) {
    case SendError::TooLarge:
      return "message larger than 65536 bytes";
    case SendError::Empty:
      return "empty messages cannot be sent";
    case SendError::TextWithNul:
      return "text message contains a NUL character";
    case SendError::NotOpen:
      return "data channel is not open";
    case SendError::Refused:
      return "the stack refused the message";
  }
  return "unknown send error";
}

DataChannel::DataChannel(std::shared_ptr<RtcRuntime> runtime,
                         std::shared_ptr<impl::ChannelCore> core)
    : runtime_(std::move(runtime)), core_(std::move(core)) {
  impl::bridge_log(Severity::Verbose, impl::kDataChannelTag, "DataChannel::DataChannel()");
}

std::shared_ptr<DataChannel> DataChannel::wrap(std::shared_ptr<RtcRuntime> runtime,
                                               std::shared_ptr<impl::ChannelCore> core) {
  return std::shared_ptr<DataChannel>(new DataChannel(std::move(runtime), std::move(core)));
}

DataChannel::~DataChannel() {
  impl::bridge_log(Severity::Verbose, impl::kDataChannelTag, "DataChannel::~DataChannel()");
  std::lock_guard lock(mu_);
  // A late task still runs; only the wait ends.
  if (!impl::call_on<bool>(*core_->signaling, impl::kOwnerDeadline, [core = core_] {
        core->observer.reset();
        core->queued.clear();
        core->abandoned = true;
        return true;
      }))
    impl::bridge_log(Severity::Error, impl::kDataChannelTag,
                     "the connection's thread did not answer in time");
}

void DataChannel::register_observer(std::unique_ptr<DataChannelObserver> observer) {
  std::lock_guard lock(mu_);
  auto box = std::make_shared<std::unique_ptr<DataChannelObserver>>(std::move(observer));
  if (!impl::call_on<bool>(*core_->signaling, impl::kOwnerDeadline, [core = core_, box] {
        core->observer.reset();  // the old box goes before the new one is registered
        core->observer = std::move(*box);
        core->ever_observed = true;
        core->last_reported = core->current_state();
        while (!core->queued.empty() && core->observer) {
          auto m = std::move(core->queued.front());
          core->queued.pop_front();
          core->observer->on_message(impl::view_of(m));
        }
        return true;
      }))
    impl::bridge_log(Severity::Error, impl::kDataChannelTag,
                     "the connection's thread did not answer in time");
}

tavro::support::Result<void, SendError> DataChannel::try_send(std::span<const std::uint8_t> data,
                                                              bool binary) {
  using tavro::support::err;
  if (data.size() > kMaxMessageSize) return err(SendError::TooLarge);
  if (data.empty()) return err(SendError::Empty);
  // Sending goes straight to the stack's channel, which takes its own lock: a
  // thread hop per message would cost throughput, and a send changes nothing
  // the connection's thread keeps.
  if (state() != DataChannelState::Open) return err(SendError::NotOpen);
  if (!binary && std::memchr(data.data(), 0, data.size()) != nullptr)
    return err(SendError::TextWithNul);
  GError* error = nullptr;
  gboolean ok = FALSE;
  {
    // Counted before the stack sees it, so a drain reported during the call finds it.
    std::lock_guard lock(core_->sent_mu);
    core_->queued_total += data.size();
  }
  if (binary) {
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    ok = gst_webrtc_data_channel_send_data_full(core_->channel, bytes, &error);
    g_bytes_unref(bytes);
  } else {
    const std::string text_copy(reinterpret_cast<const char*>(data.data()), data.size());
    ok = gst_webrtc_data_channel_send_string_full(core_->channel, text_copy.c_str(), &error);
  }
  if (!ok) {
    {
      std::lock_guard lock(core_->sent_mu);
      core_->queued_total -= data.size();
    }
    impl::bridge_log(
        Severity::Warning, impl::kDataChannelTag,
        std::string("send refused: ") + (error && error->message ? error->message : ""));
    if (error) g_error_free(error);
    return err(SendError::Refused);
  }
  return tavro::support::Ok{};
}

bool DataChannel::send(std::span<const std::uint8_t> data, bool binary) {
  auto result = try_send(data, binary);
  if (!result.ok() && result.error() != SendError::Refused)
    impl::bridge_log(Severity::Warning, impl::kDataChannelTag,
                     std::string("send refused: ") + std::string(text(result.error())));
  return result.ok();
}

// A read of the stack's channel under its own lock: it answers also while an
// observer keeps the connection's thread busy.
DataChannelState DataChannel::state() const {
  return core_->current_state();
}

std::uint64_t DataChannel::buffered_amount() const {
  guint64 amount = 0;
  g_object_get(core_->channel, "buffered-amount", &amount, nullptr);
  return amount;
}

void DataChannel::close() {
  // Behind whatever other threads asked of the connection before.
  auto core = core_;
  if (core->signaling->on_thread()) return gst_webrtc_data_channel_close(core->channel);
  core->signaling->post([core] { gst_webrtc_data_channel_close(core->channel); });
}

std::string DataChannel::label() const {
  gchar* label = nullptr;
  g_object_get(core_->channel, "label", &label, nullptr);
  std::string out = label ? label : "";
  g_free(label);
  return out;
}

std::int32_t DataChannel::id() const {
  gint id = -1;
  g_object_get(core_->channel, "id", &id, nullptr);
  return id;
}

}  // namespace rtc_bridge
