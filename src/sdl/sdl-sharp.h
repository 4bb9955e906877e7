// The picture copied to the window sharp at any scale: scaled up by the
// next whole multiple with nearest-neighbour sampling into a texture of its
// own, then down to the window's size with linear sampling, so each edge
// between guest pixels is at most one host pixel soft and the two colours
// stay pure elsewhere. At a whole multiple it is a plain nearest copy.
#pragma once

#include <SDL.h>

// The whole multiple the picture goes up by before it comes down to w x h
// output pixels: the scale rounded up, at least 1.
int sharp_multiple(const SDL_Rect &picture, const SDL_Rect &display);

class SharpCopy {
 public:
  ~SharpCopy();
  // Copies picture (a nearest-sampled texture of picture_rect's size) to display on the renderer.
  void copy(SDL_Renderer *renderer, SDL_Texture *picture, const SDL_Rect &picture_rect,
            const SDL_Rect &display);

 private:
  SDL_Texture *scaled_ = nullptr;  // the picture at the whole multiple, sampled linearly
  int w_ = 0, h_ = 0;
};
