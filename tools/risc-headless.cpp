// Boots a disk image on the machine core with the real SD card and ZURide
// devices and no window, runs it as fast as the host allows, feeds it a
// script, and ends when the guest says so; the README's "risc-headless"
// section and risc-headless(1) describe the options, the script and the exit
// statuses.
//
// Each frame the timer reads 16 ms more than in the frame before (frame 0
// reads 0), the clock register shows the start date plus the frames' time,
// and the processor runs for up to 416666 instructions, as in the emulator;
// so two runs of one image and script see the same time and do the same.
// From a snapshot (--load-state) the timer and the clock go on from the
// snapshot's last frame; --save-state writes one at the end, and --monitor
// takes monitor commands on standard input.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clipboard.h"
#include "headless.h"
#include "host-output.h"
#include "monitor.h"
#include "output-file.h"
#include "process-start.h"
#include "risc-state.h"
#include "risc.h"
#include "screenshot.h"
#include "session-options.h"
#include "session.h"
#include "stop-signals.h"

namespace {

// The clock's start when neither --date nor SOURCE_DATE_EPOCH gives one: 2000-01-01T00:00:00.
constexpr int64_t DEFAULT_DATE = 946684800;
// 9999-12-31T23:59:59, the last time --date can give.
constexpr int64_t LAST_DATE = 253402300799;

// A script longer than this is no script a person wrote or a job made.
constexpr uint64_t SCRIPT_MAX_BYTES = 16 << 20;

// The status the process ends with.
constexpr int EXIT_MET = 0, EXIT_ERROR = 1, EXIT_NOT_MET = 2, EXIT_TIMEOUT = 3, EXIT_FAILED = 4,
              EXIT_DIVERGED = 5;

enum class End { SERIAL, FAIL, LEDS, FRAMES, IDLE, TIMEOUT, QUIT, REPLAYED, DIVERGED, SIGNAL };

[[noreturn]] void usage(const std::string &why) {
  if (!why.empty()) fprintf(stderr, "%s\n", why.c_str());
  fputs(usage_text(Program::HEADLESS).c_str(), stderr);
  exit(EXIT_ERROR);
}

// SOURCE_DATE_EPOCH: whole seconds since 1970, digits only; unset or empty is none.
bool source_date_epoch(std::optional<int64_t> *date) {
  const char *text = getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr || *text == '\0') return true;
  int64_t n = 0;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9' || n > LAST_DATE) {
      fprintf(stderr, "risc-headless: SOURCE_DATE_EPOCH is not a number of seconds: \"%s\"\n",
              printable_name(text).c_str());
      return false;
    }
    n = n * 10 + (*p - '0');
  }
  if (n > LAST_DATE) {
    fprintf(stderr, "risc-headless: SOURCE_DATE_EPOCH is not a number of seconds: \"%s\"\n",
            printable_name(text).c_str());
    return false;
  }
  *date = n;
  return true;
}

bool write_file(const std::string &path, const std::string &bytes, const KeptFiles &kept) {
  OutputFile out;
  std::string why;
  bool ok = out.open(path, &kept, OutputUse::WHOLE, &why);
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = write(out.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = strerror(n < 0 ? errno : EIO);
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (ok) ok = out.commit(&why);
  if (!ok) fprintf(stderr, "risc-headless: can't write %s: %s\n", path.c_str(), why.c_str());
  return ok;
}

// The image with the overlay's writes, into a regular file only.
bool write_overlay_image(const Session &session, const std::string &path) {
  OutputFile out;
  std::string why;
  bool ok = out.open(path, &session.kept_files(), OutputUse::SEEKING, &why);
  if (ok) {
    int err = session.disk()->write_image(out.fd());
    if (err != 0) why = strerror(err);
    ok = err == 0 && out.commit(&why);
  }
  if (!ok) fprintf(stderr, "risc-headless: can't write %s: %s\n", path.c_str(), why.c_str());
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  start_process();
  std::string why;
  std::optional<Settings> parsed = parse_options(Program::HEADLESS, argc, argv, &why);
  if (!parsed) usage(why);
  const Settings &settings = *parsed;
  if (settings.help || settings.version) {
    fputs((settings.help ? help_text(Program::HEADLESS) : version_text(Program::HEADLESS)).c_str(), stdout);
    return 0;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);  // LED and ZURide lines reach a pipe one at a time

  std::optional<int64_t> date = settings.date;
  if (!date && !source_date_epoch(&date)) return EXIT_ERROR;
  const int64_t start_date = date.value_or(DEFAULT_DATE);

  std::vector<ScriptStep> steps;
  if (settings.script != nullptr) {
    std::string text, error;
    if (!read_input_file(settings.script, SCRIPT_MAX_BYTES, "script", &text, &error)) {
      fprintf(stderr, "risc-headless: can't read %s: %s\n", printable_name(settings.script).c_str(),
              error.c_str());
      return EXIT_ERROR;
    }
    std::optional<std::vector<ScriptStep>> parsed_steps = parse_script(text, &error);
    if (!parsed_steps) {
      fprintf(stderr, "risc-headless: %s:%s\n", settings.script, error.c_str());
      return EXIT_ERROR;
    }
    steps = std::move(*parsed_steps);
  }
  ScriptRunner script(std::move(steps));

  auto host_clipboard = std::make_unique<MemoryClipboard>();
  MemoryClipboard &clipboard = *host_clipboard;  // the session's from start-up on
  if (settings.clipboard != nullptr) clipboard.text = unescape(settings.clipboard);

  std::string error, warning;
  std::unique_ptr<Session> session = Session::create(settings, std::move(host_clipboard), &error, &warning);
  if (session == nullptr) {
    fprintf(stderr, "%s\n", error.c_str());
    return EXIT_ERROR;
  }
  if (!warning.empty()) fprintf(stderr, "%s\n", warning.c_str());
  RISC *risc = session->machine();
  // An output that could never be written is refused before the run, not after it.
  const std::pair<const char *, OutputUse> outputs[] = {{settings.save_state, OutputUse::SEEKING},
                                                        {settings.screenshot, OutputUse::WHOLE},
                                                        {settings.clipboard_out, OutputUse::WHOLE},
                                                        {settings.overlay_out, OutputUse::SEEKING},
                                                        {settings.record, OutputUse::WHOLE}};
  for (const auto &[path, use] : outputs) {
    if (path != nullptr && !output_allowed(path, &session->kept_files(), use, &error)) {
      fprintf(stderr, "risc-headless: can't write %s: %s\n", printable_name(path).c_str(), error.c_str());
      return EXIT_ERROR;
    }
  }
  // A run from a snapshot goes on from its time: its frame 0 is the saved run's next frame.
  int64_t clock_base_ms = 0;
  session->set_host_keys(&script.pending_keys());
  if (!session->load_start_state(settings, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return EXIT_ERROR;
  }
  if (settings.load_state != nullptr) clock_base_ms = int64_t{risc_get_state(risc).current_tick} + FRAME_MS;
  if (settings.replay != nullptr) {
    std::string note;
    SnapshotLoad how;
    how.force = settings.force_state;
    if (!session->start_replay(settings.replay, how, &error, &note)) {
      fprintf(stderr, "%s\n", error.c_str());
      return EXIT_ERROR;
    }
    if (!note.empty()) printf("%s\n", note.c_str());
  }
  if (settings.record != nullptr && !session->start_recording(&error)) {
    fprintf(stderr, "Can't record \"%s\": %s\n", settings.record, error.c_str());
    return EXIT_ERROR;
  }
  const int width = session->width(), height = session->height();

  // The watches sit in the machine only when something looks at what they see.
  std::vector<std::string> exit_texts, fail_texts;
  for (const char *t : settings.exit_on_serial) exit_texts.push_back(unescape(t));
  for (const char *t : settings.fail_on_serial) fail_texts.push_back(unescape(t));
  std::optional<SerialWatch> serial;
  if (!exit_texts.empty() || !fail_texts.empty() || !script.serial_waits().empty()) {
    serial.emplace(session->serial_line(), exit_texts, fail_texts, script.serial_waits());
    risc_set_serial(risc, &*serial);
  }
  std::optional<LedWatch> leds;
  if (settings.leds || !settings.exit_on_leds.empty() || !script.led_waits().empty()) {
    leds.emplace(settings.leds, settings.exit_on_leds, script.led_waits());
    risc_set_leds(risc, &*leds);
  }

  auto shot = [&](const std::string &path, std::string *message) {
    return screenshot_write(path, risc_get_framebuffer_ptr(risc), width, height, SCREEN_COLORS, message,
                            &session->kept_files());
  };
  const ScriptTarget target = {
      risc, &clipboard, serial ? &*serial : nullptr, leds ? &*leds : nullptr, shot, &session->kept_files()};

  // Without --frames the run has at most 600 frames, unless --timeout ends it.
  const bool exit_conditions = !exit_texts.empty() || !settings.exit_on_leds.empty();
  // A replay ends with its recording, unless --frames or --until-idle ends it first.
  const bool replay = settings.replay != nullptr;
  std::optional<int> limit;
  if (settings.frames_option || (settings.timeout == 0 && !replay)) limit = settings.frames;
  // With no other end asked for, the first idle frame once the script is done ends the run.
  int idle_end = settings.until_idle;
  if (!settings.frames_option && idle_end == 0 && !exit_conditions && !replay) idle_end = 1;

  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  };
  std::unique_ptr<Monitor> monitor;
  LineReader input(0);
  catch_stop_signals();
  // With a monitor Ctrl+C stops the guest; the watch also ends a wait for input at --timeout.
  std::optional<MonitorWatch> watch;
  if (settings.monitor) {
    monitor = monitor_start(*session, settings, 0, &error);
    if (monitor == nullptr) {
      fprintf(stderr, "risc-headless: %s\n", error.c_str());
      return EXIT_ERROR;
    }
    std::optional<Clock::time_point> deadline;
    if (settings.timeout > 0) {
      deadline = started +
                 std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.timeout));
    }
    watch.emplace(deadline);
    monitor->set_interrupt([&] { return watch->check(); });
    // The way back, on the deterministic clock: the frames' input is kept in memory, or is the replay's.
    if (!settings.realtime && settings.history_keep > 0) {
      session->enable_history(settings.history_keep, settings.history_every);
    }
  }
  // A monitor that still has input stops the guest where the run would have ended, and waits.
  auto monitor_waits = [&](const std::string &why) {
    if (monitor == nullptr || input.at_end()) return false;
    monitor->halt(why);
    return true;
  };
  auto monitor_end = [&] {
    if (watch && watch->ended() == MonitorWatch::End::TIMEOUT) return End::TIMEOUT;
    if (watch && watch->ended() == MonitorWatch::End::SIGNAL) return End::SIGNAL;
    return End::QUIT;
  };

  int64_t frame = 0;  // an idle guest with only a timeout can run billions of frames
  uint64_t instructions = 0;
  int idle_streak = 0;
  End end;
  for (;;) {
    if (replay && session->replay_done()) {
      const std::optional<ReplayDivergence> &left = session->replayer()->divergence();
      // With the monitor the guest stops there instead, and the way back can look at how it came there.
      if (!monitor_waits(left ? "stopped: the replay left the recording in frame " +
                                    std::to_string(left->frame) + ": " + left->what
                              : std::string("stopped: the recording ended"))) {
        end = left ? End::DIVERGED : End::REPLAYED;
        break;
      }
    }
    if (limit && frame >= *limit) {
      if (!monitor_waits("stopped: the frames ran out")) {
        end = End::FRAMES;
        break;
      }
      *limit = frame + settings.frames;  // a cont runs as many again
    }
    if (settings.timeout > 0 && elapsed_ms() >= settings.timeout * 1000) {
      end = End::TIMEOUT;
      break;
    }
    // The script acts between frames; a frame the monitor stopped is not over yet.
    // Frames run again after the monitor went back take no input: they have theirs.
    const bool between_frames = (monitor == nullptr || !monitor->in_frame()) && !session->catching_up();
    if (between_frames && !script.before_frame(frame, target, &error)) {
      fprintf(stderr, "risc-headless: %s:%s\n", settings.script, error.c_str());
      return EXIT_ERROR;
    }
    const bool pending = !script.done();
    // The timer wraps after 49 days as the host's does; the clock goes on.
    const int64_t frame_ms = frame * FRAME_MS;
    if (!settings.realtime && between_frames) {
      risc_set_clock(risc, clock_at(start_date + (clock_base_ms + frame_ms) / 1000));
    }
    const uint32_t now = static_cast<uint32_t>(settings.realtime ? elapsed_ms() : frame_ms);
    RISC_RunResult run;
    if (monitor != nullptr) {
      monitor->serve(input, true);  // nothing else to do while the guest is stopped
      // After a quit this runs nothing and counts what the commands ran (steps).
      MonitorFrame f = monitor->frame(now);
      instructions += f.executed;
      if (monitor->quit_requested()) {
        frame += f.frames_done;
        end = monitor_end();
        break;
      }
      if (f.frames_done == 0) continue;
      frame += f.frames_done - 1;
      // Frames run again count once: the run's frames are the ones it kept.
      if (session->history() != nullptr && !replay) frame = static_cast<int64_t>(session->live_frames()) - 1;
      run = f.last;
    } else {
      run = session->frame(now);
      instructions += run.executed;
    }
    frame++;
    if (serial && serial->fail_met()) {
      end = End::FAIL;
      break;
    }
    if (serial && serial->exit_met()) {
      end = End::SERIAL;
      break;
    }
    if (leds && leds->exit_met()) {
      end = End::LEDS;
      break;
    }
    bool idle = run.reason == RISC_Stop::IDLE && !session->job_file_waiting();
    idle_streak = idle && !pending ? idle_streak + 1 : 0;
    if (idle_end > 0 && idle_streak >= idle_end) {
      if (!monitor_waits("stopped: the guest idled")) {
        end = End::IDLE;
        break;
      }
      idle_streak = 0;
    }
    if (monitor == nullptr && stop_signal() != 0) {
      end = End::SIGNAL;
      break;
    }
  }

  int status = EXIT_MET;
  std::string reason;
  switch (end) {
    case End::SERIAL:
      reason = "the guest's serial output held \"" +
               printable_name(settings.exit_on_serial[*serial->exit_met()]) + "\"";
      break;
    case End::FAIL:
      reason = "the guest's serial output held \"" +
               printable_name(settings.fail_on_serial[*serial->fail_met()]) + "\", a --fail-on-serial text";
      status = EXIT_FAILED;
      break;
    case End::LEDS:
      reason = "the guest set its LEDs to " + std::to_string(*leds->exit_met());
      break;
    case End::SIGNAL:
      reason = stop_signal() == SIGTERM ? "ended by SIGTERM" : "ended by SIGINT";
      status = 128 + (stop_signal() == SIGTERM ? SIGTERM : SIGINT);
      break;
    case End::TIMEOUT: {
      char seconds[32];
      snprintf(seconds, sizeof seconds, "%g", settings.timeout);
      reason = std::string("timed out after ") + seconds + " s";
      status = EXIT_TIMEOUT;
      break;
    }
    case End::QUIT:
      reason = "the monitor quit";
      break;
    case End::REPLAYED:
      reason = "the recording ended";
      if (exit_conditions) {
        reason += " before an exit condition was met";
        status = EXIT_NOT_MET;
      }
      break;
    case End::DIVERGED: {
      const ReplayDivergence &d = *session->replayer()->divergence();
      reason = "the replay left the recording in frame " + std::to_string(d.frame) + ": " + d.what;
      status = EXIT_DIVERGED;
      break;
    }
    case End::FRAMES:
    case End::IDLE:
      reason = end == End::FRAMES ? "the frames ran out"
               : idle_end == 1    ? "the guest idled"
                                  : "the guest idled for " + std::to_string(idle_end) + " frames";
      if (exit_conditions) {
        reason += " before an exit condition was met";
        status = EXIT_NOT_MET;
      } else if (!script.done()) {
        reason += " before the script was done";
        status = EXIT_NOT_MET;
      }
      break;
  }
  fprintf(stderr, "risc-headless: %lld frames, %llu instructions: %s\n", static_cast<long long>(frame),
          static_cast<unsigned long long>(instructions), reason.c_str());

  if (settings.record != nullptr && !session->stop_recording(settings.record, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    status = EXIT_ERROR;
  }
  if (settings.save_state != nullptr && !session->save_state(settings.save_state, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    status = EXIT_ERROR;
  }
  if (settings.screenshot != nullptr && !shot(settings.screenshot, &error)) {
    fprintf(stderr, "risc-headless: %s\n", error.c_str());
    status = EXIT_ERROR;
  }
  if (settings.clipboard_out != nullptr &&
      !write_file(settings.clipboard_out, clipboard.text, session->kept_files())) {
    status = EXIT_ERROR;
  }
  if (Disk *disk = session->disk(); disk->overlay_lost() > 0) {
    fprintf(stderr, "risc-headless: the overlay was full: %llu sector writes were lost\n",
            static_cast<unsigned long long>(disk->overlay_lost()));
  }
  if (settings.overlay_out != nullptr && !write_overlay_image(*session, settings.overlay_out)) {
    status = EXIT_ERROR;
  }
  // What the guest wrote to the image reaches the storage.
  if (!session->finish(&error)) {
    fprintf(stderr, "%s\n", error.c_str());
    status = EXIT_ERROR;
  }
  return status;
}
