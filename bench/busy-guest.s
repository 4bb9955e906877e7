; A guest that never idles: integer work, loads and stores, calls and
; returns, and every 65536 passes its pass count on the LEDs.
        .include "../docs/examples/io.s"

        B       start
        .word   0, 0, 0, 0, 0, 0, 0
start:  MOV     R12, 0
        LI      R13, 0x40000
        MOV     R1, 1
        LI      R2, 0x9E3779B9
        MOV     R10, 0
        MOV     R11, 0
loop:   ADD     R1, R1, R2
        XOR     R3, R3, R1
        LSL     R4, R1, 3
        SUB     R5, R4, R3
        STW     R5, R13, 0
        LDW     R6, R13, 4
        ADD     R6, R6, R5
        STW     R6, R13, 4
        BL      leaf
        ADD     R10, R10, 1
        LI      R7, 0xFFFF
        AND     R7, R10, R7
        BNE     loop
        ADD     R11, R11, 1
        STW     R11, R12, LEDS
        B       loop
leaf:   AND     R8, R6, 0xFF
        IOR     R9, R8, R1
        B       R15
