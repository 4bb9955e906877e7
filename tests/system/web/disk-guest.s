; Test guest for the web page's disk: a boot counter in image sector 10. It
; reads the sector's first word and keeps it at 0x4000, writes the sector back
; with that number plus one in every word, keeps the card's answer to the
; write at 0x4004, and idles.
        B     start
        .word 0, 0, 0, 0, 0, 0, 0     ; 16: load limit, filled in by the image builder
start:  MOV   R12, 0
        MOV   R0, 1
        STW   R0, R12, -44            ; the SD card
        MOV   R0, 0x51                ; read a block
        BL    spi
        BL    sector
token:  MOV   R0, 255
        BL    spi
        SUB   R1, R0, 0xFE
        BNE   token
        MOV   R0, 255
        BL    spi
        STW   R0, R12, 0x4000
        ADD   R5, R0, 1
        MOV   R4, 1
skip:   MOV   R0, 255                 ; the other 127 words, and one more that ends the read
        BL    spi
        ADD   R4, R4, 1
        SUB   R1, R4, 129
        BNE   skip
        MOV   R0, 0x58                ; write a block
        BL    spi
        BL    sector
        MOV   R0, 255
        BL    spi
        MOV   R0, 0xFE
        BL    spi
        MOV   R4, 0
data:   MOV   R0, R5
        BL    spi
        ADD   R4, R4, 1
        SUB   R1, R4, 128
        BNE   data
        MOV   R0, 255
        BL    spi
        MOV   R0, 255
        BL    spi
        MOV   R0, 255
        BL    spi
        STW   R0, R12, 0x4004
idle:   LDW   R0, R12, -64
        B     idle

; The card's sector of image sector 10, then the command's check byte.
sector: MOV   R6, R15
        LI    R3, 0x8000C
        ASR   R0, R3, 24
        BL    spi
        ASR   R0, R3, 16
        AND   R0, R0, 255
        BL    spi
        ASR   R0, R3, 8
        AND   R0, R0, 255
        BL    spi
        AND   R0, R3, 255
        BL    spi
        MOV   R0, 0x95
        BL    spi
        B     R6

; One exchange: R0 out, the card's answer back in R0; uses R1.
spi:    STW   R0, R12, -48
wait:   LDW   R1, R12, -44
        AND   R1, R1, 1
        BEQ   wait
        LDW   R0, R12, -48
        B     R15
