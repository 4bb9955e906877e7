; Bench guest: inverts every word of the framebuffer, over and over, so the
; whole screen changes in every frame and never idles.
        .include "../../docs/examples/io.s"

        B     start
        .word 0, 0, 0, 0, 0, 0, 0     ; 16: load limit, filled in by the image builder
start:  LI    R0, INFO                ; framebuffer: R2 width, R3 height, R4 address
        LDW   R1, R0, 0
        LI    R2, SIGNATURE
        SUB   R1, R1, R2
        BEQ   sized
        MOV   R2, 1024
        MOV   R3, 768
        LI    R4, INFO
        B     frame
sized:  LDW   R2, R0, 4
        LDW   R3, R0, 8
        LDW   R4, R0, 12
frame:  ASR   R6, R2, 3               ; bytes per line
        MUL   R5, R3, R6
        ADD   R5, R5, R4              ; the framebuffer's end
pass:   MOV   R7, R4
next:   LDW   R8, R7, 0
        XOR   R8, R8, -1
        STW   R8, R7, 0
        ADD   R7, R7, 4
        SUB   R0, R7, R5
        BNE   next
        B     pass
