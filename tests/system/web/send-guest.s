; Test guest for files the page asks of the guest: it waits for a ZURide
; job; a sending job gets the text at TEXT as its file, in one block, and a
; receiving job's bytes are read and dropped.
        .equ  ACK, 16
        B     start
        .word 0, 0, 0, 0, 0, 0, 0     ; 16: load limit, filled in by the image builder
start:  MOV   R12, 0
wait:   LDW   R0, R12, -52            ; serial status: bit 0, a byte waits
        AND   R0, R0, 1
        BNE   job
        LDW   R0, R12, -64            ; the timer, so that the frame ends early
        B     wait
job:    LDW   R1, R12, -56            ; the job's mode
        SUB   R0, R1, 0x22
        BNE   drain
name:   LDW   R1, R12, -56            ; the file's name and its 0, then acknowledgements
        SUB   R0, R1, ACK
        BNE   name
        MOV   R0, ACK
        STW   R0, R12, -56
        LI    R2, TEXT                ; the block: its length, then its bytes
        MOV   R3, 0
count:  LDB   R0, R2, 0
        SUB   R0, R0, 0
        BEQ   counted
        ADD   R2, R2, 1
        ADD   R3, R3, 1
        B     count
counted: STW  R3, R12, -56
        LI    R2, TEXT
bytes:  LDB   R0, R2, 0
        STW   R0, R12, -56
        ADD   R2, R2, 1
        SUB   R3, R3, 1
        BNE   bytes
        LDW   R0, R12, -56            ; the read that ends the job
        B     wait
drain:  LDW   R0, R12, -52
        AND   R0, R0, 1
        BEQ   wait
        LDW   R0, R12, -56
        B     drain
TEXT:   .asciz "sent by the guest"
