// risc: runs the Varnel system in an SDL window.
#include <SDL.h>

#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "monitor.h"
#include "risc-state.h"
#include "risc.h"
#include "sdl-clipboard.h"
#include "sdl-main-display.h"
#include "sdl-main-input.h"
#include "session-options.h"
#include "session.h"

// Does not return, which lets main dereference the parsed settings right after its check.
[[noreturn]] static void usage() {
  fputs(usage_text(Program::RISC).c_str(), stdout);
  exit(1);
}

// Prints one line on standard error and exits with code. The format attribute has the compiler
// check the arguments against fmt.
[[noreturn]] __attribute__((format(printf, 2, 3))) static void fail(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  exit(code);
}

// These live until the process ends; held here so that leak checkers see them in use.
static std::unique_ptr<Session> session;
static SDL_Window *window;
static SDL_Renderer *renderer;
static SDL_Texture *texture;

// A termination signal asks for a quit like the window's close button does.
static volatile std::sig_atomic_t quit_signal = 0;
// Only sets a flag, since little else is permitted inside a signal handler; the frame loop reads
// it once per pass.
static void on_quit_signal(int) { quit_signal = 1; }

int main(int argc, char **argv) {
  // LED and ZURide lines reach a pipe or file as they happen.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  std::optional<Settings> parsed = parse_options(Program::RISC, argc, argv);
  if (!parsed) usage();
  const Settings &settings = *parsed;
  std::string error, warning;
  session = Session::create(settings, std::make_unique<SDLClipboard>(), &error, &warning);
  if (session == nullptr) fail(1, "%s", error.c_str());
  if (!warning.empty()) fprintf(stderr, "%s\n", warning.c_str());
  RISC *risc = session->machine();
  // The framebuffer's size is the snapshot's, whatever the options said.
  if (settings.load_state != nullptr) {
    std::string note;
    SnapshotLoad how;
    how.force = settings.force_state;
    if (!session->load_state(settings.load_state, how, &error, &note)) fail(1, "%s", error.c_str());
    if (!note.empty()) printf("%s\n", note.c_str());
  }
  const SDL_Rect risc_rect = {0, 0, session->width(), session->height()};
  // A disk image disk.img gives disk.img.state; without an image the name is risc.state.
  const std::string state_file =
      std::string(settings.disk_image != nullptr ? settings.disk_image : "risc") + ".state";
  // A failed save is reported but does not stop the emulator. The result matters only for the save
  // on quit, where it decides the exit code.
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
  struct sigaction action = {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  if (SDL_Init(SDL_INIT_VIDEO) != 0) fail(1, "Unable to initialize SDL: %s", SDL_GetError());
  // Registered once SDL is up, so the later exits through fail shut it down too.
  atexit(SDL_Quit);
  SDL_EnableScreenSaver();
  SDL_ShowCursor(SDL_DISABLE);
  // SDL reads this hint when a texture is created, so it has to be set before SDL_CreateTexture.
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "best");

  // Hidden until the texture holds the guest's first picture.
  uint32_t window_flags = SDL_WINDOW_HIDDEN;
  int display = 0;
  if (settings.fullscreen) {
    window_flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    display = best_display(risc_rect);
  }
  double zoom = settings.zoom;
  if (zoom == 0) {
    SDL_Rect bounds;
    // When SDL cannot report the display's bounds, auto_zoom gets a null pointer instead of an
    // unfilled rectangle.
    zoom = auto_zoom(SDL_GetDisplayBounds(display, &bounds) == 0 ? &bounds : nullptr, risc_rect);
  }
  window = SDL_CreateWindow("Varnel", SDL_WINDOWPOS_UNDEFINED_DISPLAY(display),
                            SDL_WINDOWPOS_UNDEFINED_DISPLAY(display), window_side(risc_rect.w, zoom),
                            window_side(risc_rect.h, zoom), window_flags);
  if (window == nullptr) fail(1, "Could not create window: %s", SDL_GetError());
  renderer = SDL_CreateRenderer(window, -1, 0);
  if (renderer == nullptr) fail(1, "Could not create renderer: %s", SDL_GetError());
  // The texture keeps the guest's own size and is rewritten as the picture changes; scaling
  // happens when it is copied to display_rect.
  texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, risc_rect.w,
                              risc_rect.h);
  if (texture == nullptr) fail(1, "Could not create texture: %s", SDL_GetError());

  // The initial values follow the field order of FrameLoop. mouse_was_offscreen starts false to
  // agree with the cursor hidden above; display_rect and display_scale are placeholders until the
  // next statement.
  FrameLoop loop = {risc, window, risc_rect, {}, 0, settings.fullscreen, false, false, false};
  loop.display_scale = scale_display(window, risc_rect, &loop.display_rect);
  update_texture(risc, texture, risc_rect);
  SDL_ShowWindow(window);
  SDL_RenderClear(renderer);
  SDL_RenderCopy(renderer, texture, &risc_rect, &loop.display_rect);
  SDL_RenderPresent(renderer);

  std::unique_ptr<Monitor> monitor;
  LineReader input(0);
  if (settings.monitor) {
    monitor = std::make_unique<Monitor>(
        session->parts(),
        [](std::string_view text) {
          fwrite(text.data(), 1, text.size(), stdout);
          fflush(stdout);
        },
        [s = session.get()](uint32_t now) { s->start_frame(now); });
    monitor->set_force_state(settings.force_state);
    monitor->begin();
  }

  // The guest's timer reads the host's clock, but stands still while the
  // monitor holds the guest and goes on from a snapshot's time.
  uint32_t last_ticks = SDL_GetTicks();
  // A snapshot taken at tick 50000 goes on from 50000 + FRAME_MS, so the guest does not see its
  // clock leap to the host's tick count.
  uint32_t guest_now =
      settings.load_state != nullptr ? risc_get_state(risc).current_tick + FRAME_MS : last_ticks;
  bool saved_on_quit = true;
  for (;;) {
    uint32_t frame_start = SDL_GetTicks();
    // Adds the host time since the last pass: from 1000 to 1016 is 16 ms, and the unsigned
    // difference stays right when the counter wraps. last_ticks advances even while the guest is
    // stopped, so the time spent stopped is not added on resuming.
    if (monitor == nullptr || !monitor->stopped()) guest_now += frame_start - last_ticks;
    last_ticks = frame_start;
    loop.done = false;
    SDL_Event event;
    while (SDL_PollEvent(&event)) handle_event(loop, event);
    if (quit_signal) loop.done = true;
    // Done after the events and before the guest's frame, so the snapshot falls between two
    // frames.
    if (loop.save_state) save_state();
    if (loop.pause && monitor != nullptr) monitor->pause();
    // Cleared so that one key press makes one request; without a monitor a pause request is
    // dropped here.
    loop.save_state = loop.pause = false;
    if (monitor != nullptr) {
      monitor->serve(input, false);
      if (monitor->quit_requested()) loop.done = true;
    }

    if (monitor != nullptr) {
      // With a monitor the frame goes through it instead of straight to the session, even while
      // the guest is stopped.
      monitor->frame(guest_now);
    } else {
      session->frame(guest_now);
    }

    // An unchanged picture is not drawn again: that keeps an idle guest nearly free.
    if (update_texture(risc, texture, risc_rect) || loop.redraw) {
      // update_texture comes first in the condition so that it runs even when redraw is set; the
      // other order could put an outdated picture on the window.
      SDL_RenderClear(renderer);
      SDL_RenderCopy(renderer, texture, &risc_rect, &loop.display_rect);
      SDL_RenderPresent(renderer);
      loop.redraw = false;
    }

    uint32_t frame_end = SDL_GetTicks();
    int32_t delay = frame_delay(frame_start, frame_end, FRAME_MS);
    // A frame from 1000 to 1005 sleeps FRAME_MS - 5. An overrun gives a negative delay, which
    // SDL_Delay, taking an unsigned value, would turn into a very long wait.
    if (delay > 0) SDL_Delay(delay);
    // Tested last, so a quit still lets the current pass finish its frame and drawing.
    if (loop.done) break;
  }
  // Runs after the last frame, so the snapshot includes it. Without this option saved_on_quit
  // stays true and the exit code is 0.
  if (settings.save_state_on_quit) saved_on_quit = save_state();
  return saved_on_quit ? 0 : 1;
}
