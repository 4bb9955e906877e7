#include "sdl-renderer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool software_gl(const std::string &gl_renderer) {
  for (const char *name : {"llvmpipe", "softpipe", "swrast"}) {
    if (gl_renderer.find(name) != std::string::npos) return true;
  }
  return false;
}

namespace {

// The OpenGL renderer string of an OpenGL renderer's context, current while SDL renders; empty otherwise.
std::string gl_renderer_of(SDL_Renderer *renderer) {
  SDL_RendererInfo info;
  if (SDL_GetRendererInfo(renderer, &info) != 0 || std::strncmp(info.name, "opengl", 6) != 0) return {};
  using GetString = const unsigned char *(*)(unsigned);
  auto get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
  if (get_string == nullptr) return {};
  constexpr unsigned GL_RENDERER = 0x1F01;
  const unsigned char *name = get_string(GL_RENDERER);
  return name != nullptr ? reinterpret_cast<const char *>(name) : "";
}

// In the child: 'S' for a software rasterizer, 'H' for anything else, nothing when it can't tell.
[[noreturn]] void probe_child(int fd) {
  char answer = 0;
  if (SDL_Init(SDL_INIT_VIDEO) == 0) {
    SDL_Window *w = SDL_CreateWindow("risc probe", 0, 0, 16, 16, SDL_WINDOW_HIDDEN);
    SDL_Renderer *r = w != nullptr ? SDL_CreateRenderer(w, -1, SDL_RENDERER_ACCELERATED) : nullptr;
    if (r != nullptr) {
      std::string name = gl_renderer_of(r);
      if (!name.empty()) answer = software_gl(name) ? 'S' : 'H';
    }
  }
  if (answer != 0 && write(fd, &answer, 1) != 1) answer = 0;
  _exit(0);  // nothing of the parent's to flush or tear down
}

SDL_Renderer *software_renderer(SDL_Window *window) {
  // The window's surface then comes from the display itself (shared memory on X11), not from an OpenGL
  // texture that the rasterizer would draw again.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  return SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
}

}  // namespace

void RendererProbe::start() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Quiet: its errors are the parent's to find for itself.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    probe_child(fds[1]);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  fd_ = fds[0];
}

std::optional<bool> RendererProbe::software(int timeout_ms) {
  if (answered_ || fd_ < 0) return answer_;
  answered_ = true;
  pollfd p = {fd_, POLLIN, 0};
  int ready;
  while ((ready = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  char answer = 0;
  if (ready > 0 && read(fd_, &answer, 1) == 1) answer_ = answer == 'S';
  close(fd_);
  fd_ = -1;
  if (ready <= 0) kill(pid_, SIGKILL);  // hung on its display: not waited for any longer
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return answer_;
}

RendererProbe::~RendererProbe() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}

SDL_Renderer *create_renderer(SDL_Window *window, RendererChoice choice, RendererProbe *probe,
                              std::string *used) {
  SDL_Renderer *renderer = nullptr;
  if (choice == RendererChoice::AUTO && probe != nullptr && probe->software().value_or(false)) {
    choice = RendererChoice::SOFTWARE;
  }
  if (choice == RendererChoice::SOFTWARE) {
    renderer = software_renderer(window);
  } else {
    renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED);
    if (renderer == nullptr) renderer = SDL_CreateRenderer(window, -1, 0);
  }
  SDL_RendererInfo info;
  if (renderer != nullptr && SDL_GetRendererInfo(renderer, &info) == 0) *used = info.name;
  return renderer;
}
