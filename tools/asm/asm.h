// Guest assembler (placeholder: being written)
#pragma once
