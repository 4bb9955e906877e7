; Names for what a guest program reaches on the machine: the I/O registers,
; as offsets from a register that holds 0 (LDW R1, R12, TIMER with R12 = 0),
; and the display info block. The guest programming guide describes each.
        .equ  TIMER, -64              ; load: milliseconds since the start
        .equ  LEDS, -60               ; store: the LEDs; load: the switches
        .equ  SERIAL_DATA, -56
        .equ  SERIAL_STATUS, -52
        .equ  SPI_DATA, -48
        .equ  SPI_CONTROL, -44
        .equ  INPUT_STATUS, -40       ; mouse and keyboard status
        .equ  KEYBOARD_DATA, -36
        .equ  CLIPBOARD_CONTROL, -24
        .equ  CLIPBOARD_DATA, -20
        .equ  CLOCK, -16

        .equ  INFO, 0xE7F00           ; display info block, when the layout was set
        .equ  SIGNATURE, 0x53697A67   ; its first word then

; SEND reg: the low byte of reg to the serial line, with R12 = 0.
        .macro SEND reg
        STW   \reg, R12, SERIAL_DATA
        .endm
