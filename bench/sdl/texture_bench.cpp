// Conversion of a fully damaged framebuffer into texture pixels, alone and
// with the upload to a streaming texture of the dummy driver's software renderer.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "sdl-main-display.h"

namespace {

// Packs 32 one-bit pixels into a word, so 1024 x 768 takes 32 * 768 = 24576 words; a width that is
// no multiple of 32 loses its remainder. The fixed seed gives each run the same pixels.
std::vector<uint32_t> random_framebuffer(int w, int h) {
  std::mt19937 rng(1);
  std::vector<uint32_t> fb(w / 32 * h);
  for (uint32_t &word : fb) word = rng();
  return fb;
}

void BM_ConvertFullDamage(benchmark::State &state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  std::vector<uint32_t> fb = random_framebuffer(w, h);
  const SDL_Rect risc_rect = {0, 0, w, h};
  // Bounds are inclusive, and the horizontal ones count words, not pixels: 0 to 31 and 0 to 767
  // for 1024 x 768.
  const Damage all = {0, w / 32 - 1, 0, h - 1};
  for (auto _ : state) {
    SDL_Rect r = convert_damage(fb.data(), risc_rect, all, pixel_buffer(size_t(w) * size_t(h)));
    benchmark::DoNotOptimize(r);
    // The rectangle alone doesn't show that the pixels are used; this makes the compiler keep
    // their stores.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * w * h);
  state.SetLabel("pixels");
}
BENCHMARK(BM_ConvertFullDamage)->Args({1024, 768})->Args({2048, 2048})->Unit(benchmark::kMicrosecond);

void BM_UpdateTextureFullDamage(benchmark::State &state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  // Must come before SDL_Init, which picks the driver.
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    state.SkipWithError(SDL_GetError());
    return;
  }
  SDL_Window *window = SDL_CreateWindow("bench", 0, 0, w, h, SDL_WINDOW_HIDDEN);
  SDL_Renderer *renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
  SDL_Texture *texture =
      SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
  RISC *risc = risc_new();
  risc_configure_memory(risc, 1, w, h);
  const SDL_Rect risc_rect = {0, 0, w, h};
  uint32_t *fb = risc_get_framebuffer_ptr(risc);
  for (auto _ : state) {
    // Two stores at opposite corners damage the whole framebuffer.
    risc_store_word(risc, risc_get_display_start(risc), fb[0] + 1);
    // Adding 1 to the word in place makes the stored value differ from it on every pass.
    risc_store_word(risc, risc_get_mem_size(risc) - 4, fb[w / 32 * h - 1] + 1);
    benchmark::DoNotOptimize(update_texture(risc, texture, risc_rect));
  }
  state.SetItemsProcessed(state.iterations() * w * h);
  risc_free(risc);
  // Destroying a renderer also frees its textures, so the texture has to go first.
  SDL_DestroyTexture(texture);
  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(window);
  SDL_Quit();
}
BENCHMARK(BM_UpdateTextureFullDamage)->Args({1024, 768})->Args({2048, 2048})->Unit(benchmark::kMicrosecond);

}  // namespace
