; The guest of saved-by-version-1.state (on saved-guest.img): it lights the LEDs, leaves numbers
; in registers and in RAM, draws a line at the top of the screen, then polls
; the timer for good.
        B     start
        .word 0, 0, 0, 0, 0, 0, 0     ; 16: load limit, filled in by the image builder
start:  MOV   R12, 0
        MOV   R1, 0x5A
        STW   R1, R12, -60       ; LEDs
        LI    R2, 0x12345678
        MOV   R3, -2
        MOV   R4, 0x8000
        STW   R2, R4, 0
        STW   R3, R4, 4
        LI    R5, 0xE7F00 + 767 * 128
        MOV   R6, -1
        MOV   R7, 32
line:   STW   R6, R5, 0
        ADD   R5, R5, 4
        SUB   R7, R7, 1
        BNE   line
idle:   LDW   R8, R12, -64       ; the timer
        B     idle
