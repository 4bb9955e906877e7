/*
 * Turns the message lines into a texture kept between frames, rebuilt only when the lines or the
 * scale change, and blends it over the picture.
 */
#include "sdl-messages.h"

#include <algorithm>

MessageOverlay::~MessageOverlay() {
  // Destroying a renderer frees its textures, so the overlay must go before the renderer it drew
  // with.
  if (texture_ != nullptr) SDL_DestroyTexture(texture_);
}

void MessageOverlay::draw(SDL_Renderer *renderer, const std::vector<std::string> &lines,
                          const SDL_Rect &picture, int output_h) {
  if (lines.empty()) return;
  const int scale = message_scale(output_h);
  if (texture_ == nullptr || lines != lines_ || scale != scale_) {
    if (texture_ != nullptr) SDL_DestroyTexture(texture_);
    // Null through the early returns below, so a failed rebuild leaves no dangling pointer and the
    // next draw tries again.
    texture_ = nullptr;
    TextBitmap bitmap = text_bitmap(lines, scale);
    if (bitmap.width == 0) return;
    texture_ = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, bitmap.width,
                                 bitmap.height);
    if (texture_ == nullptr) return;
    SDL_SetTextureBlendMode(texture_, SDL_BLENDMODE_BLEND);
    SDL_UpdateTexture(texture_, nullptr, bitmap.pixels.data(), bitmap.width * 4);
    lines_ = lines;
    scale_ = scale;
    width_ = bitmap.width;
    height_ = bitmap.height;
  }
  // At the picture's bottom left corner, clear of the guest's own title bar, a few pixels in.
  const int margin = 4 * scale;
  // At scale 2 the margin is 8: text 40 high on a picture at y 0, 768 high, lands at y 720.
  SDL_Rect at = {std::max(0, picture.x) + margin, std::max(0, picture.y + picture.h - height_ - margin),
                 width_, height_};
  SDL_RenderCopy(renderer, texture_, nullptr, &at);
}
