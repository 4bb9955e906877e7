/*
 * Runs a small window with its own event loop until the user picks an image or leaves. The loop
 * takes one event at a time, then asks the file chooser for news, and redraws if something
 * changed. Drawing also records where the choices lie, and mouse clicks are tested against those
 * rectangles, so a draw has to come before the first event. Keys, clicks, drops and the chooser
 * all end the loop the same way, by filling the result and setting the done flag; quitting sets
 * the flag alone.
 */
#include "sdl-start-screen.h"

#include <SDL_syswm.h>

#include <algorithm>
#include <cstdio>

#include "file-chooser.h"
#include "messages.h"

std::vector<StartChoice> start_choices(bool have_demo, const std::vector<std::string> &recent) {
  std::vector<StartChoice> choices;
  if (have_demo) choices.push_back({"The demo guest", "", true});
  for (const std::string &image : recent) choices.push_back({image, image, false});
  return choices;
}

namespace {

constexpr int SCALE = 2;
constexpr int LINE_H = 22 * SCALE;  // a text line with its box, and a little air
constexpr int MARGIN = 16 * SCALE;

struct StartWindow {
  SDL_Window *window = nullptr;
  SDL_Renderer *renderer = nullptr;
  // Refilled by draw() in the order of the choices, so an index here is an index into the list
  // drawn.
  std::vector<SDL_Rect> hits;  // each choice's line in window coordinates
};

// One line of text at (x, y); its size in *rect.
void text(SDL_Renderer *renderer, const std::string &line, int x, int y, SDL_Rect *rect = nullptr) {
  TextBitmap b = text_bitmap(std::vector<std::string>{line}, SCALE);
  // Returns with *rect untouched, so the caller must have set it beforehand.
  if (b.width == 0) return;
  SDL_Texture *t =
      SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, b.width, b.height);
  if (t == nullptr) return;
  SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
  SDL_UpdateTexture(t, nullptr, b.pixels.data(), b.width * 4);
  SDL_Rect at = {x, y, b.width, b.height};
  SDL_RenderCopy(renderer, t, nullptr, &at);
  SDL_DestroyTexture(t);
  if (rect != nullptr) *rect = at;
}

// The window as the portal names it, so that the dialog stays over it.
std::string portal_window(SDL_Window *window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  // SDL fills the structure according to this version, so it has to be set before the call.
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
    char name[32];
    snprintf(name, sizeof name, "x11:%lx", static_cast<unsigned long>(info.info.x11.window));
    return name;
  }
#else
  (void)window;
#endif
  return "";
}

// Lays the window out from top to bottom, with y as the running position.
void draw(StartWindow &s, const std::vector<StartChoice> &choices, size_t selected, const std::string &note) {
  SDL_SetRenderDrawColor(s.renderer, 0x65, 0x7B, 0x83, 0xFF);
  SDL_RenderClear(s.renderer);
  int y = MARGIN;
  text(s.renderer, "Varnel", MARGIN, y);
  y += LINE_H * 3 / 2;
  text(s.renderer, choices.empty() ? "No disk image yet." : "Start a disk image:", MARGIN, y);
  y += LINE_H;
  s.hits.clear();
  for (size_t i = 0; i < choices.size(); i++) {
    SDL_Rect r{};
    text(s.renderer, (i == selected ? "> " : "  ") + choices[i].label, MARGIN, y, &r);
    if (i == selected) {
      // A frame in the picture's light colour around the chosen line.
      SDL_SetRenderDrawColor(s.renderer, 0xFD, 0xF6, 0xE3, 0xFF);
      // One-pixel frames nested outwards, SCALE of them, make a border that thick without covering
      // the text.
      for (int k = 1; k <= SCALE; k++) {
        SDL_Rect frame = {r.x - k, r.y - k, r.w + 2 * k, r.h + 2 * k};
        SDL_RenderDrawRect(s.renderer, &frame);
      }
    }
    // Starts at the left edge and is far wider than the window, so a click beside the label counts
    // too. The rectangles touch but don't overlap, so one click hits at most one choice.
    s.hits.push_back({0, y, 1 << 20, LINE_H});
    y += LINE_H;
  }
  if (!note.empty()) {
    text(s.renderer, note, MARGIN, y);
    y += LINE_H;
  }
  y += LINE_H / 2;
  text(s.renderer, "Or drop a disk image here.", MARGIN, y);
  y += LINE_H * 3 / 2;
  text(s.renderer, "Up, Down and Return, or a click: start.  Escape: quit.", MARGIN, y);
  SDL_RenderPresent(s.renderer);
}

}  // namespace

std::optional<StartResult> run_start_screen(const std::vector<StartChoice> &choices,
                                            volatile std::sig_atomic_t *quit) {
  StartWindow s;
  // The least width in characters, enough for the 54 of the key help at the bottom. Labels count 2
  // more for the "> " or blanks before them.
  size_t longest = 56;
  for (const StartChoice &c : choices) longest = std::max(longest, c.label.size() + 2);
  // At 56 characters this is 56 * 16 + 64 + 24 = 984 pixels. Very long paths stop at 1600 and run
  // off the right edge.
  const int w = std::min<int>(static_cast<int>(longest) * 8 * SCALE + 2 * MARGIN + 24, 1600);
  // Room for the Open entry and a line about the file chooser.
  const int h = MARGIN * 2 + LINE_H * static_cast<int>(8 + choices.size());
  s.window = SDL_CreateWindow("Varnel - start", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h,
                              SDL_WINDOW_RESIZABLE);
  // No window or no renderer gives the same empty result as quitting.
  if (s.window == nullptr) return std::nullopt;
  s.renderer = SDL_CreateRenderer(s.window, -1, SDL_RENDERER_SOFTWARE);
  if (s.renderer == nullptr) {
    SDL_DestroyWindow(s.window);
    return std::nullopt;
  }
  std::optional<StartResult> result;
  bool done = false;
  size_t selected = 0;
  // The Open entry comes last, once the bus has said that the file chooser is there.
  FileChooser chooser;
  std::vector<StartChoice> shown = choices;
  std::string note;
  auto choose = [&](size_t i) {
    // Return on an empty list comes here with index 0.
    if (i >= shown.size()) return;
    if (!shown[i].open) {
      result = StartResult{shown[i].demo, shown[i].image};
      // The Open entry doesn't end the loop: the chooser's answer is collected there later, while
      // the window goes on handling events.
      done = true;
    } else if (chooser.open(portal_window(s.window), "Open a disk image")) {
      note = "Choosing a file in the file chooser...";
    }
  };
  auto handle = [&](SDL_Event &e) {
    switch (e.type) {
      case SDL_QUIT:
        done = true;
        break;
      case SDL_KEYDOWN:
        switch (e.key.keysym.scancode) {
          case SDL_SCANCODE_UP:
            if (selected > 0) selected--;
            break;
          case SDL_SCANCODE_DOWN:
            // Adding to the left side, not subtracting from the unsigned size, keeps an empty list
            // from wrapping round.
            if (selected + 1 < shown.size()) selected++;
            break;
          case SDL_SCANCODE_RETURN:
          case SDL_SCANCODE_KP_ENTER:
            choose(selected);
            break;
          case SDL_SCANCODE_ESCAPE:
            done = true;
            break;
          default:
            break;
        }
        break;
      case SDL_MOUSEBUTTONDOWN:
        for (size_t i = 0; i < s.hits.size(); i++) {
          const SDL_Point p = {e.button.x, e.button.y};
          if (SDL_PointInRect(&p, &s.hits[i])) choose(i);
        }
        break;
      case SDL_DROPFILE:
        if (e.drop.file != nullptr && !done) {
          // The path is copied into the result here, because SDL's string is freed just below.
          result = StartResult{false, e.drop.file};
          done = true;
        }
        SDL_free(e.drop.file);
        break;
      case SDL_DROPTEXT:
        SDL_free(e.drop.file);
        break;
    }
  };
  draw(s, shown, selected, note);
  // The wait below is at most 50 ms, so a signal's *quit is noticed soon even when no events come.
  while (!done && !*quit) {
    SDL_Event e;
    // Short waits, so that the bus's answers are taken soon after they come.
    bool changed = SDL_WaitEventTimeout(&e, 50) != 0;
    // On a timeout e holds no event and must not be read.
    if (changed) handle(e);
    if (chooser.poll()) changed = true;
    // Added once: the last entry's open flag shows that it is already there. Going at the end, it
    // leaves the selected index valid.
    if (chooser.available() && (shown.empty() || !shown.back().open)) {
      shown.push_back({"Open...", "", false, true});
    }
    if (std::optional<FileChooser::Outcome> outcome = chooser.take_outcome()) {
      // An empty message also clears the note about choosing a file.
      note = outcome->message;
      if (!outcome->message.empty()) fprintf(stderr, "risc: %s\n", outcome->message.c_str());
      // A choice made by this round's event wins over the chooser's path.
      if (!outcome->path.empty() && !done) {
        result = StartResult{false, outcome->path};
        done = true;
      }
    }
    if (!done && changed) draw(s, shown, selected, note);
  }
  SDL_DestroyRenderer(s.renderer);
  SDL_DestroyWindow(s.window);
  return result;
}
