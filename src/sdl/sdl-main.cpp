// risc: runs the Varnel system in an SDL window.
#include <SDL.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "file-drop.h"
#include "host-output.h"
#include "icon.h"
#include "monitor.h"
#include "output-file.h"
#include "process-start.h"
#include "recent-images.h"
#include "risc.h"
#include "sdl-clipboard.h"
#include "sdl-main-display.h"
#include "sdl-main-input.h"
#include "sdl-main-title.h"
#include "sdl-main-x11.h"
#include "sdl-messages.h"
#include "sdl-renderer.h"
#include "sdl-sharp.h"
#include "sdl-start-screen.h"
#include "session-options.h"
#include "session.h"
#include "settings-file.h"
#include "snapshot-slots.h"
#include "stop-signals.h"
#include "user-dirs.h"

// How long a paused emulator sleeps waiting for an event before it looks at
// signals and dropped files again.
static constexpr int PAUSED_WAIT_MS = 100;

static bool display_named();

// A start-up error where no terminal shows standard error (started from the
// desktop) is also shown in a message box, which waits for the user.
static void show_error_box(const std::string &text) {
  if (isatty(STDERR_FILENO) || !display_named()) return;
  const char *driver = getenv("SDL_VIDEODRIVER");
  if (driver != nullptr && (strcmp(driver, "dummy") == 0 || strcmp(driver, "offscreen") == 0)) return;
  SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "risc", text.c_str(), nullptr);
}

[[noreturn]] static void usage(const std::string &why) {
  if (!why.empty()) fprintf(stderr, "%s\n", why.c_str());
  const std::string text = usage_text(Program::RISC);
  fputs(text.c_str(), stdout);
  fflush(stdout);
  if (!why.empty()) show_error_box(why + "\n\n" + text.substr(0, text.find('\n')));
  exit(1);
}

[[noreturn]] __attribute__((format(printf, 2, 3))) static void fail(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *text = nullptr;
  if (vasprintf(&text, fmt, ap) < 0) text = nullptr;
  va_end(ap);
  fprintf(stderr, "%s\n", text != nullptr ? text : fmt);
  fflush(stderr);
  show_error_box(text != nullptr ? text : fmt);
  free(text);
  exit(code);
}

// Whether a window can be shown without the user naming a video driver: an X
// display or a Wayland socket is there.
static bool display_named() {
  const char *x = getenv("DISPLAY");
  if (x != nullptr && *x != '\0') return true;
  const char *wayland = getenv("WAYLAND_DISPLAY");
  std::string socket = wayland != nullptr && *wayland != '\0' ? wayland : "wayland-0";
  if (socket[0] != '/') {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    socket = std::string(runtime) + "/" + socket;
  }
  struct stat st;
  return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

static constexpr const char *NO_DISPLAY =
    "risc: no display to show the window on: set DISPLAY, or SDL_VIDEODRIVER (dummy runs without a window)";

// These live until the process ends; held here so that leak checkers see them in use.
static std::unique_ptr<Session> session;
static SDL_Window *window;
static SDL_Renderer *renderer;
static SDL_Texture *texture;

// A termination signal asks for a quit like the window's close button does.
static volatile std::sig_atomic_t quit_signal = 0;
static void on_quit_signal(int) { quit_signal = 1; }
static void catch_quit_signals() {
  struct sigaction action = {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// The user named SDL's video driver (SDL_VIDEODRIVER set and not empty).
static bool video_driver_chosen() {
  const char *chosen = getenv("SDL_VIDEODRIVER");
  return chosen != nullptr && *chosen != '\0';
}

// What the guest wrote reaches the storage; false after the lines that say why not.
static bool finish_session() {
  std::string error;
  if (session->finish(&error)) return true;
  fprintf(stderr, "%s\n", error.c_str());
  return false;
}

// Xlib calls this when the display's connection is gone and exits after it;
// exit would run SDL_Quit, which waits on the dead connection for ever.
static int on_display_lost(void *) {
  fprintf(stderr, "The connection to the display was lost\n");
  finish_session();
  _exit(1);
}

// SDL loads Xlib itself, when the X11 driver runs at all.
static void end_when_the_display_is_lost() {
  void *x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (x11 == nullptr) return;
  using Handler = int (*)(void *);
  auto set_handler = reinterpret_cast<Handler (*)(Handler)>(dlsym(x11, "XSetIOErrorHandler"));
  if (set_handler != nullptr) set_handler(on_display_lost);
  dlclose(x11);
}

// The states the window shows while they last: paused, turbo with its speed, a held disk.
static void show_states(Messages &messages, SpeedMeter &speed, const Session &session, bool paused,
                        bool turbo, const RISC_RunResult &run, uint32_t now) {
  if (paused) {
    messages.hold("paused", "Paused");
  } else {
    messages.release("paused");
  }
  if (turbo && !paused) {
    speed.add(run.executed, now);
    messages.hold("turbo", speed.turbo_text());
  } else {
    speed.reset();
    messages.release("turbo");
  }
  std::optional<DiskFailure> failure = session.disk()->failure();
  if (failure) {
    std::string text = std::string("Disk paused: can't ") + (failure->write ? "write" : "read") + " sector " +
                       std::to_string(failure->sector);
    if (failure->error != 0) text += std::string(": ") + strerror(failure->error);
    messages.hold("disk", text);
  } else {
    messages.release("disk");
  }
}

// The snapshot keys: a slot beside the image, the next free one or the newest unless one is named.
static void save_slot(Session &session, Messages &messages, const std::string &base, int slot, uint32_t now) {
  if (slot == 0) slot = next_free_slot(base);
  std::string error;
  const std::string path = slot_path(base, slot);
  if (slot == 0) {
    error = "risc: every snapshot slot of \"" + base + "\" is taken";
  } else if (session.save_state(path, &error)) {
    printf("Saved the machine to %s\n", path.c_str());
    messages.say("Snapshot saved " + title_image_name(path.c_str()) + " (slot " + std::to_string(slot) + ")",
                 now);
    return;
  }
  fprintf(stderr, "%s\n", error.c_str());
  messages.say(error, now);
}

static bool load_slot(Session &session, Messages &messages, const std::string &base, int slot, bool force,
                      uint32_t now) {
  if (slot == 0) slot = newest_slot(base);
  if (slot == 0) {
    messages.say("No snapshot of " + title_image_name(base.c_str()) + " to load", now);
    return false;
  }
  const std::string path = slot_path(base, slot);
  SnapshotLoad how;
  how.force = force;
  how.keep_layout = true;  // the window and its texture have the machine's size
  std::string error, note;
  if (!session.load_state(path, how, &error, &note)) {
    fprintf(stderr, "%s\n", error.c_str());
    messages.say(error, now);
    return false;
  }
  if (!note.empty()) printf("%s\n", note.c_str());
  printf("Loaded the machine from %s\n", path.c_str());
  messages.say("Snapshot loaded " + title_image_name(path.c_str()) + " (slot " + std::to_string(slot) + ")",
               now);
  return true;
}

int main(int argc, char **argv) {
  start_process();
  // LED and ZURide lines reach a pipe or file as they happen.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // The settings file first: its options go before the command line's, which win.
  std::string config_path;
  bool no_config = false;
  find_config_options(argc, argv, &config_path, &no_config);
  const bool config_named = !config_path.empty();
  if (!config_named) config_path = default_settings_path();
  static SettingsFile settings_file;
  std::string settings_error;  // reported unless --help or --version is all that is asked
  if (!no_config && !config_path.empty() &&
      !read_settings_file(config_path, config_named, &settings_file, &settings_error)) {
    settings_file = SettingsFile();
  }
  std::string why;
  std::optional<Settings> parsed = parse_options(Program::RISC, argc, argv, &why, settings_file.args);
  if (!settings_error.empty() && !(parsed && (parsed->help || parsed->version))) {
    fail(1, "%s", settings_error.c_str());
  }
  struct stat config_st, image_st;
  if (parsed && parsed->disk_image != nullptr && !no_config && stat(config_path.c_str(), &config_st) == 0 &&
      stat(parsed->disk_image, &image_st) == 0 && config_st.st_dev == image_st.st_dev &&
      config_st.st_ino == image_st.st_ino) {
    fail(1, "risc: the settings file \"%s\" is the disk image", config_path.c_str());
  }
  if (!parsed) usage(why);
  Settings settings = *parsed;
  if (settings.help) {
    const auto lines = settings_file.keys.help();
    std::vector<HelpLine> keys;
    for (const auto &[left, help] : lines) keys.push_back({left.c_str(), help.c_str()});
    fputs(help_text(Program::RISC, keys).c_str(), stdout);
    return 0;
  }
  if (settings.version) {
    fputs(version_text(Program::RISC).c_str(), stdout);
    return 0;
  }
  std::string error, warning;
  static std::string chosen_image;
  if (settings.start_screen && settings.disk_image == nullptr && !settings.demo &&
      !settings.boot_from_serial) {
    catch_quit_signals();
    if (!video_driver_chosen() && !display_named()) fail(1, "%s", NO_DISPLAY);
    x11_pass_over_vanished_requestors();
    if (SDL_Init(SDL_INIT_VIDEO) != 0) fail(1, "Unable to initialize SDL: %s", SDL_GetError());
    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    std::optional<StartResult> start = run_start_screen(
        start_choices(!installed_demo_image(program_path()).empty(), recent_images(recent_images_path())),
        &quit_signal);
    // Closed again: the renderer's probe forks next, and must not share this connection to the display.
    SDL_Quit();
    if (!start) return 0;
    settings.demo = start->demo;
    if (!start->demo) {
      chosen_image = start->image;
      settings.disk_image = chosen_image.c_str();
    }
  }
  static std::string demo_image;
  if (settings.demo) {
    std::optional<std::string> image = user_demo_image(program_path(), &error);
    if (!image) fail(1, "%s", error.c_str());
    demo_image = *image;
    settings.disk_image = demo_image.c_str();
  }
  // Asked while the machine is set up; not where no window is shown, nor when the user chose.
  const RendererChoice choice = settings.renderer == nullptr ? RendererChoice::AUTO
                                : std::strcmp(settings.renderer, "software") == 0
                                    ? RendererChoice::SOFTWARE
                                    : RendererChoice::ACCELERATED;
  static RendererProbe probe;
  {
    const char *driver = getenv("SDL_VIDEODRIVER");
    const bool windowless =
        driver != nullptr && (strcmp(driver, "dummy") == 0 || strcmp(driver, "offscreen") == 0);
    if (choice == RendererChoice::AUTO && !windowless && display_named()) probe.start();
  }
  session = Session::create(settings, std::make_unique<SDLClipboard>(), &error, &warning);
  if (session == nullptr) fail(1, "%s", error.c_str());
  // For the start screen; a list that can't be written costs nothing else.
  if (settings.disk_image != nullptr && !settings.demo) {
    std::string why;
    remember_image(recent_images_path(), settings.disk_image, &why);
  }
  if (!warning.empty()) fprintf(stderr, "%s\n", warning.c_str());
  RISC *risc = session->machine();
  // The framebuffer's size is the snapshot's, whatever the options said.
  if (!session->load_start_state(settings, &error)) fail(1, "%s", error.c_str());
  if (settings.replay != nullptr) {
    std::string note;
    SnapshotLoad how;
    how.force = settings.force_state;
    if (!session->start_replay(settings.replay, how, &error, &note)) fail(1, "%s", error.c_str());
    if (!note.empty()) printf("%s\n", note.c_str());
  }
  // --record: from the start to the end; the record key: into DISK-IMAGE-DATE.rec, from press to press.
  std::string record_file = settings.record != nullptr ? settings.record : "";
  // A file the recording could never be written to is refused now, not after the session.
  if (settings.record != nullptr &&
      !output_allowed(settings.record, &session->kept_files(), OutputUse::WHOLE, &error)) {
    fail(1, "risc: can't write %s: %s", printable_name(settings.record).c_str(), error.c_str());
  }
  if (settings.record != nullptr && !session->start_recording(&error)) {
    fail(1, "Can't record \"%s\": %s", settings.record, error.c_str());
  }
  auto toggle_recording = [&] {
    std::string why;
    if (session->recording()) {
      const uint64_t frames = session->recorded_frames();
      if (!session->stop_recording(record_file, &why)) {
        fprintf(stderr, "%s\n", why.c_str());
        return false;
      }
      printf("Recorded %llu frames into %s\n", static_cast<unsigned long long>(frames), record_file.c_str());
      return true;
    }
    char date[32];
    const time_t now = time(nullptr);
    struct tm local;
    strftime(date, sizeof date, "%Y-%m-%d-%H%M%S", localtime_r(&now, &local));
    record_file =
        std::string(settings.disk_image != nullptr ? settings.disk_image : "risc") + "-" + date + ".rec";
    if (!session->start_recording(&why)) {
      fprintf(stderr, "Can't record \"%s\": %s\n", record_file.c_str(), why.c_str());
      return false;
    }
    printf("Recording into %s\n", record_file.c_str());
    return true;
  };
  const SDL_Rect risc_rect = {0, 0, session->width(), session->height()};
  const std::string state_base = settings.disk_image != nullptr ? settings.disk_image : "risc";
  const std::string state_file = state_base + ".state";
  auto save_state = [&] {
    std::string why;
    if (!session->save_state(state_file, &why)) {
      fprintf(stderr, "%s\n", why.c_str());
      return false;
    }
    printf("Saved the machine to %s\n", state_file.c_str());
    return true;
  };

  // Installed before SDL_Init, which then leaves these signals to us.
  // With a monitor Ctrl+C stops the guest for it instead (see MonitorWatch).
  if (settings.monitor) {
    catch_stop_signals();
  } else {
    catch_quit_signals();
  }

  // Without a display SDL falls back to drivers that show nothing; only a user who asks for one gets it.
  const bool driver_chosen = video_driver_chosen();
  if (!driver_chosen && !display_named()) fail(1, "%s", NO_DISPLAY);
  // Before SDL's video starts, so that SDL keeps this handler as the one it hands errors on to, and puts it
  // back as it closes its connections at the end.
  x11_pass_over_vanished_requestors();
  if (SDL_Init(SDL_INIT_VIDEO) != 0) fail(1, "Unable to initialize SDL: %s", SDL_GetError());
  atexit(SDL_Quit);
  end_when_the_display_is_lost();
  const char *driver = SDL_GetCurrentVideoDriver();
  if (!driver_chosen && driver != nullptr &&
      (strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0)) {
    fail(1, "%s", NO_DISPLAY);
  }
  SDL_EnableScreenSaver();
  SDL_ShowCursor(SDL_DISABLE);
  SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
  SDL_EventState(SDL_DROPTEXT, SDL_ENABLE);
  // Without --filter the picture is sharp at any scale (SharpCopy), which samples it nearest.
  const bool sharp = settings.filter == nullptr;
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, sharp ? "nearest" : settings.filter);
  set_picture_colors(settings.colors);

  TitleState title_state;
  title_state.image = title_image_name(settings.disk_image);
  title_state.turbo = settings.turbo;
  WindowTitle title;

  // Full screen comes once the window exists: where no window manager makes it, it is made by hand.
  const uint32_t window_flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  const int display = settings.fullscreen ? best_display(risc_rect) : 0;
  double zoom = settings.zoom;
  if (zoom == 0) {
    SDL_Rect bounds;
    zoom = auto_zoom(SDL_GetDisplayBounds(display, &bounds) == 0 ? &bounds : nullptr, risc_rect);
  }
  SDL_Rect usable;
  zoom = fitting_zoom(zoom, risc_rect, SDL_GetDisplayUsableBounds(display, &usable) == 0 ? &usable : nullptr);
  window = SDL_CreateWindow(window_title(title_state).c_str(), SDL_WINDOWPOS_UNDEFINED_DISPLAY(display),
                            SDL_WINDOWPOS_UNDEFINED_DISPLAY(display), window_side(risc_rect.w, zoom),
                            window_side(risc_rect.h, zoom), window_flags);
  if (window == nullptr) fail(1, "Could not create window: %s", SDL_GetError());
  title.show(window, title_state);
  std::vector<uint32_t> icon = icon_pixels(2);
  const int icon_side = 2 * ICON_GRID;
  SDL_Surface *icon_surface = SDL_CreateRGBSurfaceWithFormatFrom(icon.data(), icon_side, icon_side, 32,
                                                                 icon_side * 4, SDL_PIXELFORMAT_ARGB8888);
  if (icon_surface != nullptr) {
    SDL_SetWindowIcon(window, icon_surface);
    SDL_FreeSurface(icon_surface);
  }
  std::string renderer_name;
  renderer = create_renderer(window, choice, &probe, &renderer_name);
  if (renderer == nullptr) fail(1, "Could not create renderer: %s", SDL_GetError());
  texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, risc_rect.w,
                              risc_rect.h);
  if (texture == nullptr) fail(1, "Could not create texture: %s", SDL_GetError());

  // Dropped files go to the guest through ZURide, the serial line unless serial files are named.
  FileDrops drops(settings.serial_in == nullptr && settings.serial_out == nullptr);
  FrameLoop loop = {risc, window, risc_rect, {}, 0, false, false, false, false};
  loop.renderer = renderer;
  loop.integer_scale = settings.integer_scale;
  loop.colors = settings.colors;
  loop.drops = &drops;
  loop.title = title_state;
  loop.monitor = settings.monitor;
  loop.turbo = settings.turbo;
  loop.keys = &settings_file.keys;
  Messages messages;
  messages.set_enabled(settings.messages);
  loop.messages = &messages;
  MessageOverlay overlay;
  SpeedMeter speed(INSTRUCTIONS_PER_FRAME, FRAME_MS);
  if (session->disk()->has_image() && !session->disk()->bootable()) {
    messages.hold("no-system", "No system found on this disk image");
  }
  bool said_output_closed = false;
  loop.replaying = session->replaying();
  if (settings.fullscreen) toggle_fullscreen(loop);
  refit(loop);
  update_texture(risc, texture, risc_rect);
  SDL_ShowWindow(window);
  SDL_RenderClear(renderer);
  SharpCopy sharp_copy;
  auto draw_picture = [&] {
    if (sharp) {
      sharp_copy.copy(renderer, texture, risc_rect, loop.display_rect);
    } else {
      SDL_RenderCopy(renderer, texture, &risc_rect, &loop.display_rect);
    }
  };
  draw_picture();
  messages.update(SDL_GetTicks());
  overlay.draw(renderer, messages.lines(), loop.display_rect, loop.output_h);
  SDL_RenderPresent(renderer);

  std::unique_ptr<Monitor> monitor;
  LineReader input(0);
  MonitorWatch watch(std::nullopt);
  if (settings.monitor) {
    monitor = monitor_start(*session, settings, SDL_GetTicks(), &error);
    if (monitor == nullptr) fail(1, "risc: %s", error.c_str());
    monitor->set_interrupt([&watch] { return watch.check(); });
    // A replay's frames are the same each time: the monitor's way back works on them.
    if (session->replaying() && settings.history_keep > 0) {
      session->enable_history(settings.history_keep, settings.history_every);
    }
  }

  bool replay_said = false;  // the end of the replay has been told
  for (;;) {
    loop.done = false;
    SDL_Event event;
    // A paused guest needs no frames: sleep until an event comes, or a while.
    if (loop.paused && SDL_WaitEventTimeout(&event, PAUSED_WAIT_MS)) handle_event(loop, event);
    uint32_t frame_start = SDL_GetTicks();
    while (SDL_PollEvent(&event)) handle_event(loop, event);
    if (quit_signal) loop.done = true;
    refit(loop);
    if (loop.save_state) save_slot(*session, messages, state_base, loop.slot, frame_start);
    if (loop.load_state &&
        load_slot(*session, messages, state_base, loop.slot, settings.force_state, frame_start)) {
      loop.redraw = true;
    }
    loop.load_state = false;
    loop.save_state = false;
    if (loop.record && session->replaying()) {
      printf("risc: a replay is not recorded again\n");
    } else if (loop.record) {
      const bool was = session->recording();
      const bool done = toggle_recording();
      messages.say(!done ? (was ? "Recording lost" : "Not recording")
                   : was ? "Recorded " + title_image_name(record_file.c_str())
                         : "Recording " + title_image_name(record_file.c_str()),
                   frame_start);
    }
    loop.record = false;
    if (session->recording()) {
      messages.hold("recording", "Recording");
    } else {
      messages.release("recording");
    }
    if (monitor != nullptr) {
      if (loop.monitor_stop) monitor->pause();
      monitor->serve(input, false);
      if (monitor->quit_requested()) loop.done = true;
    }
    loop.monitor_stop = false;
    // A pause begins and ends at a frame's start: the guest's timer goes on as if from the frame before.
    // The monitor holds the guest the same way while it is stopped.
    const bool held = monitor != nullptr ? monitor->stopped() : loop.paused;
    if (held && !session->paused()) session->pause(frame_start);
    if (!held && session->paused()) session->resume(frame_start);
    std::string dropped = drops.poll();
    if (!dropped.empty()) host_printf("%s\n", dropped.c_str());

    session->set_turbo(loop.turbo);
    RISC_RunResult run{0, RISC_Stop::IDLE};
    if (monitor != nullptr) {
      run = monitor->frame(frame_start).last;
    } else {
      run = session->frame(frame_start);
    }
    show_states(messages, speed, *session, held, loop.turbo, run, frame_start);
    if (host_output_failed() && !said_output_closed) {
      messages.say("Standard output closed", frame_start);
      said_output_closed = true;
    }
    if (session->replaying() && session->replay_done() && !replay_said) {
      const Replayer &replay = *session->replayer();
      if (replay.divergence()) {
        printf("risc: the replay left the recording in frame %llu: %s\n",
               static_cast<unsigned long long>(replay.divergence()->frame),
               replay.divergence()->what.c_str());
        messages.say("The replay left the recording", frame_start);
      } else {
        printf("risc: the recording ended after %zu frames\n", replay.recording().frames.size());
        messages.say("The recording ended", frame_start);
      }
      replay_said = true;
    }
    loop.title.paused = held;
    loop.title.disk_paused = session->disk_paused();
    loop.title.turbo = loop.turbo;

    title.show(window, loop.title);

    // An unchanged picture is not drawn again: that keeps an idle guest nearly free.
    const bool messages_changed = messages.update(SDL_GetTicks());
    if (update_texture(risc, texture, risc_rect) || loop.redraw || messages_changed) {
      SDL_RenderClear(renderer);
      draw_picture();
      overlay.draw(renderer, messages.lines(), loop.display_rect, loop.output_h);
      SDL_RenderPresent(renderer);
      loop.redraw = false;
    }

    uint32_t frame_end = SDL_GetTicks();
    int32_t delay = frame_delay(frame_start, frame_end, FRAME_MS);
    if (delay > 0 && !loop.paused) SDL_Delay(delay);
    if (loop.done) break;
  }
  // Saved before the end, which syncs the image the snapshot's hash was taken of.
  const bool saved = !settings.save_state_on_quit || save_state();
  const bool recorded = !session->recording() || toggle_recording();
  if (!finish_session() || !saved || !recorded) return 1;
  // A run the monitor's watch ended on a signal (a second Ctrl+C, SIGTERM) says so, as shells expect.
  return watch.ended() == MonitorWatch::End::SIGNAL ? 128 + (stop_signal() == SIGTERM ? SIGTERM : SIGINT) : 0;
}
