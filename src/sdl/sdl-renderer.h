// The renderer: SDL's accelerated one, unless its OpenGL is a software
// rasterizer, which costs far more than SDL's own software renderer to draw
// the same picture; --renderer forces either.
//
// Whether it is one is found in a child process, started early so that it
// runs while the machine is set up: asking OpenGL in risc itself would load
// the rasterizer and its threads and keep them for the whole run.
//
//     RendererProbe probe;
//     probe.start();                       // before SDL_Init and before any file is opened
//     ...
//     SDL_Renderer *r = create_renderer(window, RendererChoice::AUTO, &probe, &name);
#pragma once

#include <SDL.h>
#include <sys/types.h>

#include <optional>
#include <string>

enum class RendererChoice { AUTO, ACCELERATED, SOFTWARE };

// Whether an OpenGL renderer string names a software rasterizer (Mesa's
// llvmpipe, softpipe or swrast).
bool software_gl(const std::string &gl_renderer);

class RendererProbe {
 public:
  ~RendererProbe();
  // Forks a child that makes SDL's accelerated renderer on a hidden window
  // and reports its OpenGL renderer string.
  void start();
  // The child's answer, waited for up to timeout_ms: true for a software
  // rasterizer; none when it could not tell (no OpenGL, no display, no answer).
  std::optional<bool> software(int timeout_ms = 3000);

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::optional<bool> answer_;
  bool answered_ = false;
};

// Creates the window's renderer as chosen. AUTO: the software renderer, on
// a window surface of the display's own (no OpenGL), when the probe says
// OpenGL is a software rasterizer; else the accelerated one. None, with
// SDL's error, when none can be made. *used: SDL's name of the renderer.
SDL_Renderer *create_renderer(SDL_Window *window, RendererChoice choice, RendererProbe *probe,
                              std::string *used);
