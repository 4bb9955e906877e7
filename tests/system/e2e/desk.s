; Test guest for the desktop tests. It fills the framebuffer with a fixed
; pattern of pseudo-random words, then loops: while the serial status says a
; byte waits it reads it (the stream of a ZURide receiving job, dropped);
; otherwise it sends "T" and the timer when the timer has changed, and "M" and
; the mouse register when that has changed, each word as 4 bytes, low first.
        .equ  INFO, 0xE7F00
        .equ  SIGNATURE, 0x53697A67

        B     start
        .word 0, 0, 0, 0, 0, 0, 0     ; 16: load limit, filled in by the image builder
start:  MOV   R12, 0                  ; base of the I/O registers at -64 ... -4
        LI    R0, INFO                ; framebuffer: R2 width, R3 height, R4 address
        LDW   R1, R0, 0
        LI    R2, SIGNATURE
        SUB   R1, R1, R2
        BEQ   sized
        MOV   R2, 1024
        MOV   R3, 768
        LI    R4, INFO
        B     fill
sized:  LDW   R2, R0, 4
        LDW   R3, R0, 8
        LDW   R4, R0, 12

fill:   ASR   R6, R2, 3               ; bytes per line
        MUL   R5, R3, R6
        ADD   R5, R5, R4              ; the framebuffer's end
        LI    R7, 12345               ; a linear congruential sequence, its halves mixed
        LI    R8, 1103515245
next:   MUL   R7, R7, R8
        ADD   R7, R7, 12345
        ROR   R9, R7, 13
        XOR   R9, R9, R7
        STW   R9, R4, 0
        ADD   R4, R4, 4
        SUB   R0, R4, R5
        BNE   next

        MOV   R10, 0                  ; the timer last sent
        MOV   R11, 1                  ; the mouse last sent; no register value, so the first is sent
        LI    R13, 0x07FFFFFF         ; the mouse's bits of the mouse and keyboard register
loop:   LDW   R0, R12, -52            ; serial status
        AND   R1, R0, 1
        BEQ   quiet
        LDW   R1, R12, -56            ; a byte of the running job
        B     loop
quiet:  LDW   R0, R12, -64            ; the timer, whose polling ends the frame early
        SUB   R1, R0, R10
        BEQ   mouse
        MOV   R10, R0
        MOV   R1, 'T'
        BL    send
mouse:  LDW   R0, R12, -40
        AND   R0, R0, R13
        SUB   R1, R0, R11
        BEQ   loop
        MOV   R11, R0
        MOV   R1, 'M'
        BL    send
        B     loop

send:   STW   R1, R12, -56            ; the tag, then the word in R0
        MOV   R2, 4
byte:   STW   R0, R12, -56
        ROR   R0, R0, 8
        SUB   R2, R2, 1
        BNE   byte
        B     LNK
