// (placeholder: being written)
#include "raw-serial.h"
