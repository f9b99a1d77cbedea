#include "platform/loopback/pulse/loopback_pulse.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/loopback/pulse/process_tree_pulse.h"
#include "platform/loopback/pulse/stream_mixer_pulse.h"
#include "platform/loopback/pulse/stream_owner_pulse.h"

namespace ql::platform::pulse {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = StreamMixer::kRate;
constexpr std::uint32_t kFrameBytes = 8;
// The timeline's silence and stall checks run this often while nobody plays (the silence goes
// out in pieces this long)...
constexpr pa_usec_t kTickUsec = 10'000;
// ...and this often while someone does: the sound then goes out as it is read, and the tick only
// looks for players that stopped sending, which takes `StreamMixer::kStallAfter` anyway. Fewer
// wake-ups of this thread for every second of sound.
constexpr pa_usec_t kLiveTickUsec = 50'000;
static_assert(kLiveTickUsec * 1000 < std::chrono::nanoseconds(StreamMixer::kStallAfter / 2).count(),
              "a tick on time must not look late");
// How long `start` waits for the server to describe the streams that are already playing.
constexpr pa_usec_t kSurveyLimitUsec = 2'000'000;
// Mixed sound nobody takes is dropped beyond this much.
constexpr std::size_t kMaxQueuedFrames = 2 * kRate;
// The record fragment asked of the server: 1024 frames (21.3 ms). The request sets the pace of
// the server's whole graph: PipeWire runs every program's sound in cycles no longer than the
// shortest fragment any client asks for, so a shorter one (10 ms made it 256 frames) would make
// every player on the desktop drop out sooner on a busy machine. 1024 frames is PipeWire's
// usual cycle.
constexpr std::uint32_t kFragmentBytes = 1024 * kFrameBytes;

LoopbackError pulse_error(int code) { return LoopbackError{pa_strerror(code)}; }

// What a client tells about its process.
struct ClientFacts {
  std::optional<std::uint32_t> connection_pid;
  std::optional<std::uint32_t> stated_pid;
  std::string binary;
};

std::optional<std::uint32_t> process_id_property(const pa_proplist* props, const char* key) {
  const char* text = pa_proplist_gets(props, key);
  return text ? parse_process_id(text) : std::nullopt;
}

std::string text_property(const pa_proplist* props, const char* key) {
  const char* text = pa_proplist_gets(props, key);
  return text ? text : "";
}

ClientFacts client_facts(const pa_proplist* props) {
  return ClientFacts{process_id_property(props, "pipewire.sec.pid"),
                     process_id_property(props, PA_PROP_APPLICATION_PROCESS_ID),
                     text_property(props, PA_PROP_APPLICATION_PROCESS_BINARY)};
}

struct MainloopFree {
  void operator()(pa_threaded_mainloop* m) const { pa_threaded_mainloop_free(m); }
};
struct ContextUnref {
  void operator()(pa_context* c) const { pa_context_unref(c); }
};
struct StreamUnref {
  void operator()(pa_stream* s) const { pa_stream_unref(s); }
};
struct OperationUnref {
  void operator()(pa_operation* o) const {
    if (o) pa_operation_unref(o);
  }
};
using OperationHandle = std::unique_ptr<pa_operation, OperationUnref>;

class PulseSession;

// The recording of one sink input.
struct Monitor {
  PulseSession* session = nullptr;
  std::uint32_t sink_input = PA_INVALID_INDEX;
  std::uint32_t sink = PA_INVALID_INDEX;
  int mixer_input = -1;
  std::unique_ptr<pa_stream, StreamUnref> stream;  // null while the sink lookup is pending
};

// One connection: main loop, context, monitor streams and the mixed packets.
//
// Lifetime: shared by the operation, the client and the capture client of one activation; the
// last of them, on the audio thread, stops the main loop and frees everything. Threads: the
// main-loop thread runs every server callback under the main-loop lock; the audio thread calls
// the client methods, which take the main-loop lock for server work and `packets_lock_` for the
// packet queue. Lock order: the main-loop lock may be held while `packets_lock_` is taken, never
// the other way round.
class PulseSession {
 public:
  // The main-loop lock, taken by a thread other than the main loop's own (which holds it while it
  // runs callbacks). It records its holder for `assert_loop_locked`; taken again by its holder it
  // nests, as the lock does.
  class LoopLock {
   public:
    explicit LoopLock(PulseSession& session) : session_(session) {
      pa_threaded_mainloop_lock(session_.mainloop_.get());
      outer_ = session_.loop_lock_holder_.exchange(std::this_thread::get_id());
    }
    ~LoopLock() {
      session_.loop_lock_holder_.store(outer_);
      pa_threaded_mainloop_unlock(session_.mainloop_.get());
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

   private:
    PulseSession& session_;
    std::thread::id outer_;
  };

  PulseSession(const LoopbackTarget& target, ActivationCompletion& completion)
      : target_(target), completion_(&completion), mixer_(Clock::now()) {
    completion_->add_ref();
  }

  ~PulseSession() {
    if (mainloop_) {
      if (context_) {
        LoopLock g(*this);
        drop_all_monitors();
        free_timer(tick_);
        free_timer(survey_limit_);
        pa_context_set_state_callback(context_.get(), nullptr, nullptr);
        pa_context_set_subscribe_callback(context_.get(), nullptr, nullptr);
        pa_context_disconnect(context_.get());
      }
      pa_threaded_mainloop_stop(mainloop_.get());
    }
    monitors_.clear();
    context_.reset();
    mainloop_.reset();
    if (completion_) completion_->release();
  }

  // Starts the connection; the completion is called when it is ready or has failed.
  LoopbackResult<void> connect(const std::string& server) {
    mainloop_.reset(pa_threaded_mainloop_new());
    if (!mainloop_) return std::unexpected(pulse_error(PA_ERR_INTERNAL));
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "ql-audio");
    context_.reset(pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_.get()),
                                                "ql-audio", props));
    pa_proplist_free(props);
    if (!context_) return std::unexpected(pulse_error(PA_ERR_INTERNAL));
    pa_context_set_state_callback(context_.get(), &PulseSession::on_context_state, this);
    int connected;
    {
      // The loop does not run yet, but a connection that fails at once calls the state
      // callback right here, on this thread: it runs under the lock like every callback.
      LoopLock g(*this);
      connected = pa_context_connect(context_.get(), server.empty() ? nullptr : server.c_str(),
                                     PA_CONTEXT_NOAUTOSPAWN, nullptr);
    }
    if (connected < 0) return std::unexpected(pulse_error(pa_context_errno(context_.get())));
    if (pa_threaded_mainloop_start(mainloop_.get()) < 0) {
      return std::unexpected(pulse_error(PA_ERR_INTERNAL));
    }
    return {};
  }

  LoopbackResult<void> check_ready() {
    LoopLock g(*this);
    switch (pa_context_get_state(context_.get())) {
      case PA_CONTEXT_READY:
        return {};
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        return std::unexpected(pulse_error(pa_context_errno(context_.get())));
      default:
        return std::unexpected(pulse_error(PA_ERR_BADSTATE));
    }
  }

  void set_event(std::shared_ptr<LoopbackEvent> event) {
    std::lock_guard g(packets_lock_);
    event_ = std::move(event);
  }

  // Follows the server's clients and sink inputs from now on, and waits until the ones already
  // there are judged: a capture of a program whose sound cannot be told apart from another's
  // fails here instead of starting.
  LoopbackResult<void> start() {
    LoopLock g(*this);
    pa_context* context = context_.get();
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
      return std::unexpected(pulse_error(pa_context_errno(context)));
    }
    capturing_ = true;
    own_client_ = pa_context_get_index(context);
    mixer_ = StreamMixer(Clock::now());
    last_tick_ = Clock::now();
    pa_context_set_subscribe_callback(context, &PulseSession::on_subscribe, this);
    // The replies come in this order: every client is known before the first sink input.
    OperationHandle subscribe(
        pa_context_subscribe(context,
                             static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                                 PA_SUBSCRIPTION_MASK_CLIENT),
                             nullptr, nullptr));
    OperationHandle clients(
        pa_context_get_client_info_list(context, &PulseSession::on_client, this));
    OperationHandle list(
        pa_context_get_sink_input_info_list(context, &PulseSession::on_sink_input_listed, this));
    if (!subscribe || !clients || !list) {
      return std::unexpected(pulse_error(pa_context_errno(context)));
    }
    tick_ =
        pa_context_rttime_new(context, pa_rtclock_now() + kTickUsec, &PulseSession::on_tick, this);
    survey_limit_ = pa_context_rttime_new(context, pa_rtclock_now() + kSurveyLimitUsec,
                                          &PulseSession::on_survey_limit, this);
    while (!surveyed() && !survey_timed_out_ && pa_context_get_state(context) == PA_CONTEXT_READY) {
      wait_on_loop();
    }
    free_timer(survey_limit_);
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
      return std::unexpected(pulse_error(pa_context_errno(context)));
    }
    if (!surveyed()) return std::unexpected(pulse_error(PA_ERR_TIMEOUT));
    if (target_.mode == LoopbackMode::kIncludeTargetTree) {
      for (const auto& [index, verdict] : verdicts_) {
        if (verdict == StreamVerdict::kCannotTell) {
          return std::unexpected(LoopbackError{"the owner of a stream cannot be told apart",
                                               LoopbackErrorKind::kTargetNotSeparable});
        }
      }
    }
    return {};
  }

  void stop() {
    LoopLock g(*this);
    capturing_ = false;
    free_timer(tick_);
    drop_all_monitors();
  }

  // The capture side: the packet queue.
  LoopbackResult<std::uint32_t> next_packet_size() {
    std::lock_guard g(packets_lock_);
    if (!packets_.empty()) return static_cast<std::uint32_t>(packets_.front().size() / 2);
    if (failure_) return std::unexpected(*failure_);
    return 0u;
  }

  LoopbackResult<CapturePacket> get_buffer() {
    std::lock_guard g(packets_lock_);
    if (packets_.empty()) {
      if (failure_) return std::unexpected(*failure_);
      return std::unexpected(pulse_error(PA_ERR_NODATA));
    }
    front_in_use_ = true;
    return CapturePacket{packets_.front().data(),
                         static_cast<std::uint32_t>(packets_.front().size() / 2), 0};
  }

  LoopbackResult<void> release_buffer(std::uint32_t frames) {
    std::lock_guard g(packets_lock_);
    if (!front_in_use_ || packets_.front().size() / 2 != frames) {
      return std::unexpected(pulse_error(PA_ERR_INVALID));
    }
    queued_frames_ -= frames;
    packets_.pop_front();
    front_in_use_ = false;
    return {};
  }

 private:
  // Main-loop thread, under the main-loop lock.
  static void on_context_state(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseSession*>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) return;
    if (self->completion_) {
      ActivationCompletion* completion = std::exchange(self->completion_, nullptr);
      completion->activate_completed();
      completion->release();
    }
    if (!PA_CONTEXT_IS_GOOD(state)) {
      self->drop_all_monitors();
      self->free_timer(self->tick_);  // no silence after the end
      self->fail(pulse_error(pa_context_errno(context)));
      pa_threaded_mainloop_signal(self->mainloop_.get(), 0);
    }
  }

  // Main-loop thread, under the main-loop lock.
  static void on_subscribe(pa_context* context, pa_subscription_event_type_t type,
                           std::uint32_t index, void* userdata) {
    auto* self = static_cast<PulseSession*>(userdata);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    if (facility == PA_SUBSCRIPTION_EVENT_CLIENT) {
      if (removed) {
        self->clients_.erase(index);
      } else {
        OperationHandle op(
            pa_context_get_client_info(context, index, &PulseSession::on_client, self));
      }
      return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if (removed) {
      self->verdicts_.erase(index);
      self->waiting_.erase(index);
      self->drop_monitor(index);
      pa_threaded_mainloop_signal(self->mainloop_.get(), 0);
      return;
    }
    OperationHandle op(
        pa_context_get_sink_input_info(context, index, &PulseSession::on_sink_input, self));
  }

  // Main-loop thread, under the main-loop lock.
  static void on_client(pa_context*, const pa_client_info* info, int eol, void* userdata) {
    if (eol != 0 || info == nullptr) return;
    static_cast<PulseSession*>(userdata)->clients_[info->index] = client_facts(info->proplist);
  }

  // Main-loop thread, under the main-loop lock: the answer about a client that a sink input
  // waits for. The answers come in the order of the questions; each ends with one call with
  // `eol` set, also when the server knows no such client.
  static void on_asked_client(pa_context* context, const pa_client_info* info, int eol,
                              void* userdata) {
    auto* self = static_cast<PulseSession*>(userdata);
    if (eol == 0) {
      on_client(context, info, eol, userdata);
      return;
    }
    if (self->asked_clients_.empty()) return;
    const std::uint32_t client = self->asked_clients_.front();
    self->asked_clients_.pop_front();
    if (!self->clients_.contains(client)) self->unknown_clients_.insert(client);
    // Its sink inputs are judged now.
    for (auto it = self->waiting_.begin(); it != self->waiting_.end();) {
      if (it->second == client) {
        OperationHandle op(pa_context_get_sink_input_info(
            context, it->first, &PulseSession::on_waited_sink_input, self));
        ++self->survey_pending_;
        it = self->waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Main-loop thread, under the main-loop lock: the sink inputs there were when capture began.
  static void on_sink_input_listed(pa_context* context, const pa_sink_input_info* info, int eol,
                                   void* userdata) {
    auto* self = static_cast<PulseSession*>(userdata);
    if (eol != 0) {
      self->listed_ = true;
      pa_threaded_mainloop_signal(self->mainloop_.get(), 0);
      return;
    }
    if (info != nullptr) self->consider(*info);
  }

  // Main-loop thread, under the main-loop lock.
  static void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    if (eol != 0 || info == nullptr) return;
    static_cast<PulseSession*>(userdata)->consider(*info);
  }

  // Main-loop thread, under the main-loop lock: a sink input that waited for its client.
  static void on_waited_sink_input(pa_context* context, const pa_sink_input_info* info, int eol,
                                   void* userdata) {
    auto* self = static_cast<PulseSession*>(userdata);
    if (eol == 0) {
      on_sink_input(context, info, eol, userdata);
      return;
    }
    // Each lookup ends with one call with `eol` set, also when the sink input is gone.
    --self->survey_pending_;
    pa_threaded_mainloop_signal(self->mainloop_.get(), 0);
  }

  // Main-loop thread, under the main-loop lock.
  static void on_tick(pa_mainloop_api*, pa_time_event* event, const struct timeval*,
                      void* userdata) {
    auto* self = static_cast<PulseSession*>(userdata);
    const Clock::time_point now = Clock::now();
    // A late tick means this thread was held up: sound may be waiting unread, so nobody is taken
    // for stalled this time.
    const bool on_time = now - self->last_tick_ < StreamMixer::kStallAfter / 2;
    self->last_tick_ = now;
    self->emit(self->mixer_.pull(now, on_time));
    pa_context_rttime_restart(
        self->context_.get(), event,
        pa_rtclock_now() + (self->mixer_.any_live() ? kLiveTickUsec : kTickUsec));
  }

  // Main-loop thread, under the main-loop lock.
  static void on_survey_limit(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                              void* userdata) {
    auto* self = static_cast<PulseSession*>(userdata);
    self->survey_timed_out_ = true;
    pa_threaded_mainloop_signal(self->mainloop_.get(), 0);
  }

  // For helpers that need the main-loop lock held: on the main loop's thread, or under a
  // `LoopLock`. Debug builds only.
  void assert_loop_locked() const {
    assert(pa_threaded_mainloop_in_thread(mainloop_.get()) ||
           loop_lock_holder_.load() == std::this_thread::get_id());
  }

  // Waits for the main loop's signal, releasing the lock (taken by a `LoopLock`) meanwhile.
  void wait_on_loop() {
    const std::thread::id holder = loop_lock_holder_.exchange(std::thread::id());
    pa_threaded_mainloop_wait(mainloop_.get());
    loop_lock_holder_.store(holder);
  }

  // Requires the main-loop lock held.
  bool surveyed() const {
    assert_loop_locked();
    return listed_ && survey_pending_ == 0 && waiting_.empty();
  }

  // Requires the main-loop lock held.
  void free_timer(pa_time_event*& timer) {
    assert_loop_locked();
    if (timer == nullptr) return;
    pa_threaded_mainloop_get_api(mainloop_.get())->time_free(timer);
    timer = nullptr;
  }

  // Requires the main-loop lock held. Nothing while the stream's client is not known yet.
  std::optional<StreamVerdict> judge(const pa_sink_input_info& info) {
    assert_loop_locked();
    if (auto known = verdicts_.find(info.index); known != verdicts_.end()) return known->second;
    StreamFacts facts;
    if (info.client != PA_INVALID_INDEX) {
      auto client = clients_.find(info.client);
      if (client == clients_.end() && !unknown_clients_.contains(info.client)) {
        waiting_[info.index] = info.client;
        asked_clients_.push_back(info.client);
        OperationHandle op(pa_context_get_client_info(context_.get(), info.client,
                                                      &PulseSession::on_asked_client, this));
        return std::nullopt;
      }
      // A client the server does not describe: what the stream itself says.
      const ClientFacts of_client = client != clients_.end() ? client->second : ClientFacts{};
      const ClientFacts own = client_facts(info.proplist);
      facts.has_client = true;
      facts.connection_pid = of_client.connection_pid;
      facts.stated_pid = own.stated_pid ? own.stated_pid : of_client.stated_pid;
      facts.binary = own.stated_pid ? own.binary : of_client.binary;
    }
    std::optional<std::uint32_t> proxy;
    if (auto self = clients_.find(own_client_); self != clients_.end()) {
      proxy = self->second.connection_pid;
    }
    const StreamVerdict verdict = judge_stream(facts, target_, proxy, processes_);
    verdicts_[info.index] = verdict;
    return verdict;
  }

  // Requires the main-loop lock held.
  void consider(const pa_sink_input_info& info) {
    assert_loop_locked();
    if (!capturing_) return;
    const std::optional<StreamVerdict> verdict = judge(info);
    if (!verdict) return;  // judged once its client is known
    if (*verdict != StreamVerdict::kRecord) {
      drop_monitor(info.index);
      return;
    }
    auto found = monitors_.find(info.index);
    if (found != monitors_.end()) {
      if (found->second->sink == info.sink) return;
      drop_monitor(info.index);  // moved to another sink: record it there
    }
    auto monitor = std::make_unique<Monitor>();
    monitor->session = this;
    monitor->sink_input = info.index;
    monitor->sink = info.sink;
    monitors_[info.index] = std::move(monitor);
    OperationHandle op(
        pa_context_get_sink_info_by_index(context_.get(), info.sink, &PulseSession::on_sink, this));
  }

  // Main-loop thread, under the main-loop lock: opens the pending monitors of this sink.
  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    if (eol != 0 || info == nullptr) return;
    auto* self = static_cast<PulseSession*>(userdata);
    for (auto& [index, monitor] : self->monitors_) {
      if (!monitor->stream && monitor->sink == info->index) {
        self->open_stream(*monitor, info->monitor_source_name);
      }
    }
  }

  // Requires the main-loop lock held.
  void open_stream(Monitor& monitor, const char* source) {
    assert_loop_locked();
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
    pa_stream* stream = pa_stream_new(context_.get(), "ql-audio monitor", &spec, nullptr);
    if (stream == nullptr) return;
    monitor.stream.reset(stream);
    pa_stream_set_monitor_stream(stream, monitor.sink_input);
    pa_stream_set_read_callback(stream, &PulseSession::on_read, &monitor);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = kFragmentBytes;
    if (pa_stream_connect_record(stream, source, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      monitor.stream.reset();
      return;
    }
    monitor.mixer_input = mixer_.add_input();
  }

  // Main-loop thread, under the main-loop lock.
  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* monitor = static_cast<Monitor*>(userdata);
    PulseSession* self = monitor->session;
    const Clock::time_point now = Clock::now();
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
      // A hole (no data for `bytes`) counts as silence.
      self->mixer_.push(monitor->mixer_input, static_cast<const float*>(data), bytes / kFrameBytes,
                        now);
      pa_stream_drop(stream);
    }
    self->emit(self->mixer_.pull(now, false));
  }

  // Requires the main-loop lock held.
  void drop_monitor(std::uint32_t sink_input) {
    assert_loop_locked();
    auto found = monitors_.find(sink_input);
    if (found == monitors_.end()) return;
    close_monitor(*found->second);
    monitors_.erase(found);
    emit(mixer_.pull(Clock::now(), false));  // the others need not wait for it any more
  }

  // Requires the main-loop lock held.
  void drop_all_monitors() {
    assert_loop_locked();
    for (auto& [index, monitor] : monitors_) close_monitor(*monitor);
    monitors_.clear();
  }

  void close_monitor(Monitor& monitor) {
    if (monitor.mixer_input >= 0) mixer_.remove_input(monitor.mixer_input);
    if (monitor.stream) {
      pa_stream_set_read_callback(monitor.stream.get(), nullptr, nullptr);
      pa_stream_disconnect(monitor.stream.get());
      monitor.stream.reset();
    }
  }

  // Hands mixed frames to the capture side. Requires the main-loop lock held.
  void emit(std::vector<float> samples) {
    assert_loop_locked();
    if (samples.empty()) return;
    std::shared_ptr<LoopbackEvent> event;
    {
      std::lock_guard g(packets_lock_);
      queued_frames_ += samples.size() / 2;
      packets_.push_back(std::move(samples));
      // Nobody takes them: drop the oldest, but never the packet being read.
      while (queued_frames_ > kMaxQueuedFrames && packets_.size() > (front_in_use_ ? 2u : 1u)) {
        auto victim = packets_.begin() + (front_in_use_ ? 1 : 0);
        queued_frames_ -= victim->size() / 2;
        packets_.erase(victim);
      }
      event = event_;
    }
    if (event) event->signal();
  }

  void fail(LoopbackError error) {
    std::shared_ptr<LoopbackEvent> event;
    {
      std::lock_guard g(packets_lock_);
      if (!failure_) failure_ = std::move(error);
      event = event_;
    }
    if (event) event->signal();
  }

  const LoopbackTarget target_;
  const ProcessTable processes_;
  std::unique_ptr<pa_threaded_mainloop, MainloopFree> mainloop_;
  std::unique_ptr<pa_context, ContextUnref> context_;
  std::atomic<std::thread::id> loop_lock_holder_{};  // the thread in a `LoopLock`, if any

  // Main-loop state. Guarded by the main-loop lock.
  ActivationCompletion* completion_;  // held (one reference) until the first final state
  bool capturing_ = false;
  std::uint32_t own_client_ = PA_INVALID_INDEX;
  std::map<std::uint32_t, ClientFacts> clients_;
  std::map<std::uint32_t, StreamVerdict> verdicts_;  // by sink input, judged once
  std::map<std::uint32_t, std::uint32_t> waiting_;   // sink input -> client not known yet
  std::deque<std::uint32_t> asked_clients_;          // questions about clients, in order
  std::set<std::uint32_t> unknown_clients_;          // clients the server did not describe
  bool listed_ = false;                              // the first sink-input list is complete
  int survey_pending_ = 0;                           // sink-input lookups still to answer
  bool survey_timed_out_ = false;
  pa_time_event* survey_limit_ = nullptr;
  pa_time_event* tick_ = nullptr;
  Clock::time_point last_tick_;
  std::map<std::uint32_t, std::unique_ptr<Monitor>> monitors_;
  StreamMixer mixer_;

  std::mutex packets_lock_;                 // Taken alone or under the main-loop lock.
  std::deque<std::vector<float>> packets_;  // Guarded by packets_lock_.
  std::size_t queued_frames_ = 0;           // Guarded by packets_lock_.
  bool front_in_use_ = false;               // Guarded by packets_lock_.
  std::optional<LoopbackError> failure_;    // Guarded by packets_lock_.
  std::shared_ptr<LoopbackEvent> event_;    // Guarded by packets_lock_.
};

class PulseCaptureClient final : public CaptureClient {
 public:
  explicit PulseCaptureClient(std::shared_ptr<PulseSession> session)
      : session_(std::move(session)) {}
  LoopbackResult<std::uint32_t> next_packet_size() override { return session_->next_packet_size(); }
  LoopbackResult<CapturePacket> get_buffer() override { return session_->get_buffer(); }
  LoopbackResult<void> release_buffer(std::uint32_t frames) override {
    return session_->release_buffer(frames);
  }
  bool keeps_time() const override { return true; }

 private:
  std::shared_ptr<PulseSession> session_;
};

class PulseAudioClient final : public AudioClient {
 public:
  explicit PulseAudioClient(std::shared_ptr<PulseSession> session) : session_(std::move(session)) {}

  LoopbackResult<void> initialize(const ClientSettings& settings) override {
    const CaptureFormat& f = settings.format;
    if (f.format_tag != 3 || f.channels != 2 || f.samples_per_sec != kRate ||
        f.bits_per_sample != 32 || f.block_align != kFrameBytes) {
      return std::unexpected(pulse_error(PA_ERR_NOTSUPPORTED));
    }
    return session_->check_ready();
  }
  LoopbackResult<void> set_event_handle(std::shared_ptr<LoopbackEvent> event) override {
    if (!event) return std::unexpected(pulse_error(PA_ERR_INVALID));
    session_->set_event(std::move(event));
    return {};
  }
  LoopbackResult<std::unique_ptr<CaptureClient>> capture_client() override {
    return std::make_unique<PulseCaptureClient>(session_);
  }
  LoopbackResult<void> start() override { return session_->start(); }
  void stop() override { session_->stop(); }

 private:
  std::shared_ptr<PulseSession> session_;
};

class PulseOperation final : public ActivationOperation {
 public:
  explicit PulseOperation(std::shared_ptr<PulseSession> session) : session_(std::move(session)) {}
  LoopbackResult<std::unique_ptr<AudioClient>> activate_result() override {
    if (auto ready = session_->check_ready(); !ready) return std::unexpected(ready.error());
    return std::make_unique<PulseAudioClient>(session_);
  }

 private:
  std::shared_ptr<PulseSession> session_;
};

class PulseLoopback final : public Loopback {
 public:
  explicit PulseLoopback(PulseLoopbackOptions options) : options_(std::move(options)) {}

  LoopbackResult<std::unique_ptr<ActivationOperation>> activate(
      const LoopbackTarget& target, ActivationCompletion& completion) override {
    auto session = std::make_shared<PulseSession>(target, completion);
    if (auto connected = session->connect(options_.server); !connected) {
      return std::unexpected(connected.error());
    }
    return std::make_unique<PulseOperation>(std::move(session));
  }

 private:
  const PulseLoopbackOptions options_;
};

}  // namespace

std::unique_ptr<Loopback> make_pulse_loopback(PulseLoopbackOptions options) {
  return std::make_unique<PulseLoopback>(std::move(options));
}

}  // namespace ql::platform::pulse
