/*
 * Picks a whole multiple for the picture, then draws it in one pass straight to the display
 * rectangle when that multiple fits exactly, otherwise in two passes through a render-target
 * texture that is kept until its size changes.
 */
#include "sdl-sharp.h"

#include <algorithm>
#include <cmath>

int sharp_multiple(const SDL_Rect &picture, const SDL_Rect &display) {
  // An empty picture would divide by zero below.
  if (picture.w <= 0 || picture.h <= 0) return 1;
  // The larger of the two scales decides: 1024 x 768 shown at 1536 x 1152 gives 1.5, so k is 2 and
  // the texture 2048 x 1536.
  const double scale =
      std::max(static_cast<double>(display.w) / picture.w, static_cast<double>(display.h) / picture.h);
  // A scale a hair over a whole number, from the rounding of the fit, counts as that number.
  const int k = static_cast<int>(std::ceil(scale - 1e-6));
  return std::clamp(k, 1, 64);
}

SharpCopy::~SharpCopy() {
  if (scaled_ != nullptr) SDL_DestroyTexture(scaled_);
}

void SharpCopy::copy(SDL_Renderer *renderer, SDL_Texture *picture, const SDL_Rect &picture_rect,
                     const SDL_Rect &display) {
  const int k = sharp_multiple(picture_rect, display);
  const bool whole = display.w == picture_rect.w * k && display.h == picture_rect.h * k;
  if (whole || !SDL_RenderTargetSupported(renderer)) {
    SDL_SetTextureScaleMode(picture, whole ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
    SDL_RenderCopy(renderer, picture, &picture_rect, &display);
    return;
  }
  const int w = picture_rect.w * k, h = picture_rect.h * k;
  if (scaled_ == nullptr || w != w_ || h != h_) {
    if (scaled_ != nullptr) SDL_DestroyTexture(scaled_);
    scaled_ = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, w, h);
    w_ = w;
    h_ = h;
    if (scaled_ != nullptr) SDL_SetTextureScaleMode(scaled_, SDL_ScaleModeLinear);
  }
  // Without the texture, one linear copy still shows the picture, only softer.
  if (scaled_ == nullptr || SDL_SetRenderTarget(renderer, scaled_) != 0) {
    SDL_SetTextureScaleMode(picture, SDL_ScaleModeLinear);
    SDL_RenderCopy(renderer, picture, &picture_rect, &display);
    return;
  }
  SDL_SetTextureScaleMode(picture, SDL_ScaleModeNearest);
  SDL_RenderCopy(renderer, picture, &picture_rect, nullptr);
  // Back to the default target before the second pass, which would otherwise draw the texture into
  // itself.
  SDL_SetRenderTarget(renderer, nullptr);
  SDL_RenderCopy(renderer, scaled_, nullptr, &display);
}
