; Test guest for the web page. It fills the screen with a pattern that shows
; every pixel's place, then logs what it gets, each log a count word and one
; word per entry: the keyboard's bytes at KEYS, the mouse register whenever it
; changes at MICE, at each keyboard byte the host clipboard's text at CLIP,
; and the serial line's bytes (a ZURide receiving job's stream) at SERIAL.
; The Enter key's make code puts "copied" on the host's clipboard.
        .equ  KEYS, 0x80000
        .equ  MICE, 0x90000
        .equ  CLIP, 0xA0000
        .equ  SERIAL, 0xB0000
        .equ  SCREEN, 0xE7F00         ; 1024 x 768, 32 words a line

        B     start
        .word 0, 0, 0, 0, 0, 0, 0     ; 16: load limit, filled in by the image builder
start:  MOV   R12, 0                  ; base of the I/O registers at -64 ... -4
        LI    R0, KEYS
        MOV   R1, 0
        STW   R1, R0, 0
        LI    R0, MICE
        STW   R1, R0, 0
        LI    R0, CLIP
        STW   R1, R0, 0
        LI    R0, SERIAL
        STW   R1, R0, 0

        LI    R4, SCREEN
        MOV   R1, 0                   ; line
line:   MOV   R2, 0                   ; word of the line
word:   LI    R5, 0x9E3779B9
        MUL   R5, R5, R2
        LI    R6, 0x01000193
        MUL   R6, R6, R1
        XOR   R5, R5, R6
        ROR   R6, R5, 13
        ADD   R5, R5, R6
        STW   R5, R4, 0
        ADD   R4, R4, 4
        ADD   R2, R2, 1
        SUB   R7, R2, 32
        BNE   word
        ADD   R1, R1, 1
        SUB   R7, R1, 768
        BNE   line

        MOV.U R10, 0x1000             ; status bit 28: a keyboard byte is waiting
        MOV   R11, 0
        SUB   R11, R11, 1             ; the last mouse word seen: none yet
loop:   LDW   R7, R12, -52            ; serial status: bit 0, a byte waits
        AND   R8, R7, 1
        BEQ   keys
        LDW   R8, R12, -56
        LI    R0, SERIAL
        LDW   R1, R0, 0
        ADD   R1, R1, 1
        STW   R1, R0, 0
        LSL   R2, R1, 2
        ADD   R2, R2, R0
        STW   R8, R2, 0
        B     loop
keys:   LDW   R7, R12, -40
        AND   R8, R7, R10
        BEQ   mouse
        LDW   R8, R12, -36            ; the byte
        LI    R0, KEYS
        LDW   R1, R0, 0
        ADD   R1, R1, 1
        STW   R1, R0, 0
        LSL   R2, R1, 2
        ADD   R2, R2, R0
        STW   R8, R2, 0
        SUB   R1, R8, 0x5A            ; Enter: a put
        BNE   get
        MOV   R1, 6
        STW   R1, R12, -24
        LI    R0, PUT
put:    LDB   R1, R0, 0
        STW   R1, R12, -20
        ADD   R0, R0, 1
        SUB   R3, R1, 'd'
        BNE   put
get:    LDW   R3, R12, -24            ; the clipboard's length: a get begins
        LI    R0, CLIP
        STW   R3, R0, 0
clip:   SUB   R3, R3, 0
        BEQ   loop
        LDW   R8, R12, -20
        ADD   R0, R0, 4
        STW   R8, R0, 0
        SUB   R3, R3, 1
        B     clip
mouse:  SUB   R8, R7, R11
        BEQ   idle
        MOV   R11, R7
        LI    R0, MICE
        LDW   R1, R0, 0
        ADD   R1, R1, 1
        STW   R1, R0, 0
        LSL   R2, R1, 2
        ADD   R2, R2, R0
        STW   R7, R2, 0
idle:   LDW   R7, R12, -64            ; the timer, so that the frame ends early
        B     loop
PUT:    .asciz "copied"
