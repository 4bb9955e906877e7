// The on-screen messages drawn over the picture with the renderer: their
// lines made into a texture when they change, copied on after the picture.
#pragma once

#include <SDL.h>

#include <string>
#include <vector>

#include "messages.h"

class MessageOverlay {
 public:
  ~MessageOverlay();
  // Draws the lines at the picture's bottom left corner, scaled for the
  // output's height; nothing for no lines or when no font was built in.
  void draw(SDL_Renderer *renderer, const std::vector<std::string> &lines, const SDL_Rect &picture,
            int output_h);

 private:
  SDL_Texture *texture_ = nullptr;
  std::vector<std::string> lines_;
  int scale_ = 0, width_ = 0, height_ = 0;
};
