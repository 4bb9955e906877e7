; Reports the four words at the display info address on the serial line,
; draws a marker in the bottom-left and top-right corners, shows 0x81 on the
; LEDs, then echoes every keyboard byte to the serial line while idling on
; the timer. The front end's tests boot it too.
        .include "io.s"

        B     start
        .word 0, 0, 0, 0, 0, 0, 0     ; 16: load limit, filled in by the image builder
start:  MOV   R12, 0                  ; base of the I/O registers at -64 ... -4
        LI    R0, INFO
        MOV   R1, 16
report: LDB   R2, R0, 0
        SEND  R2
        ADD   R0, R0, 1
        SUB   R1, R1, 1
        BNE   report

        LI    R0, INFO                ; framebuffer: R2 width, R3 height, R4 address
        LDW   R1, R0, 0
        LI    R2, SIGNATURE
        SUB   R1, R1, R2
        BEQ   sized
        MOV   R2, 1024
        MOV   R3, 768
        LI    R4, INFO
        B     draw
sized:  LDW   R2, R0, 4
        LDW   R3, R0, 8
        LDW   R4, R0, 12

draw:   ASR   R6, R2, 3               ; bytes per line
        MOV   R7, 0xFFFF              ; left half of the first word of lines 0 to 15
        MOV   R8, 16
        MOV   R9, R4
block:  STW   R7, R9, 0
        ADD   R9, R9, R6
        SUB   R8, R8, 1
        BNE   block
        MUL   R9, R3, R6              ; end of the last line, the top one
        ADD   R9, R9, R4
        MOV.U R7, 0x8000              ; its rightmost pixel
        STW   R7, R9, -4

        MOV   R7, 0x81
        STW   R7, R12, LEDS

        MOV.U R10, 0x1000             ; status bit 28: a keyboard byte is waiting
echo:   LDW   R7, R12, INPUT_STATUS
        AND   R8, R7, R10
        BEQ   idle
        LDW   R7, R12, KEYBOARD_DATA
        SEND  R7
        B     echo
idle:   LDW   R7, R12, TIMER          ; the timer, so that the frame ends early
        B     echo
