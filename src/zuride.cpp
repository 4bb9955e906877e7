// (placeholder: being written)
#include "zuride.h"
