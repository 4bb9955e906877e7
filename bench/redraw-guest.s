; A guest that draws the whole screen anew in every frame: it fills the
; framebuffer with a pattern that moves with the timer, then polls the timer
; (idling) until 16 ms have passed.
        .include "../docs/examples/io.s"

        B     start
        .word 0, 0, 0, 0, 0, 0, 0     ; 16: load limit, filled in by the image builder
start:  MOV   R12, 0
frame:  LDW   R9, R12, TIMER          ; the timer at the frame's start
        LI    R4, INFO                ; 1024 x 768, 32 words a line
        MOV   R1, 0
line:   MOV   R2, 0
        ADD   R5, R1, R9
        LI    R6, 0x9E3779B9
        MUL   R5, R5, R6
word:   ROR   R5, R5, 7
        STW   R5, R4, 0
        ADD   R4, R4, 4
        ADD   R2, R2, 1
        SUB   R7, R2, 32
        BNE   word
        ADD   R1, R1, 1
        SUB   R7, R1, 768
        BNE   line
wait:   LDW   R8, R12, TIMER
        SUB   R8, R8, R9
        SUB   R8, R8, 16
        BLT   wait
        B     frame
