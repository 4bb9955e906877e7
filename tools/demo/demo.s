; The demo guest: a title bar with a clock, a line that follows the mouse,
; and a text area that takes typed keys, the host clipboard and ZURide files.
;
; Registers: R0-R7 and R12 are scratch in every routine, R8-R11 are kept by
; the routines that use them, SB (R13) is 0 so that "LDW Rx, SB, label"
; reaches a variable and "LDW Rx, SB, -40" an I/O register, SP (R14) is the
; stack and LNK (R15) the return address.
;
; Screen rows of 16 lines, counted from the top: row 0 the title bar, row 1
; the mouse and the last message, row 2 a rule, rows 3 and on the text area.
; Line 0 of the framebuffer is the bottom row of the picture, so screen row r
; starts at line fb_h - 1 - 16r.

        .equ    SIGNATURE, 0x53697A67   ; display info block present
        .equ    INFO, 0xE7F00           ; display info block, or the framebuffer itself
        .equ    TEXT_TOP, 3             ; first screen row of the text area
        .equ    MSG_COL, 32             ; first column of the message field
        .equ    GRID, 0x40000           ; characters of the text area, row after row
        .equ    BUF, 0x50000            ; the text area as one text, for copying and sending
        .equ    STACK, 0x80000
        .equ    PASTE_MAX, 65536        ; a larger clipboard is cut here

        .equ    TIMER, -64              ; millisecond timer
        .equ    SDATA, -56              ; serial data
        .equ    SSTAT, -52              ; serial status: bit 0 a ZURide job is waiting
        .equ    MOUSE, -40              ; mouse; bit 28 a key byte is waiting
        .equ    KDATA, -36              ; keyboard data
        .equ    CLIPC, -24              ; clipboard control
        .equ    CLIPD, -20              ; clipboard data
        .equ    CLOCK, -16              ; real-time clock

        B       start
        .word   0, 0, 0, 0, 0, 0, 0     ; 16: load limit, filled in by the image builder

start:  MOV     SB, 0
        LI      SP, STACK
        BL      init

; The main loop polls the keyboard status and the timer, which lets the
; emulator end its run early, and the serial status, which starts ZURide jobs.
main:   LDW     R0, SB, MOUSE
        LSL     R1, R0, 3               ; bit 28, a key byte is waiting, into the sign
        BPL     main_mouse
        LDW     R0, SB, KDATA
        BL      key_byte
        B       main
main_mouse:
        LI      R1, 0x07FFFFFF          ; buttons and position
        AND     R0, R0, R1
        LDW     R1, SB, mouse_last
        SUB     R1, R0, R1
        BEQ     main_timer
        BL      mouse_moved
main_timer:
        LDW     R0, SB, TIMER
        LDW     R1, SB, timer_last
        SUB     R1, R0, R1
        BEQ     main_serial
        STW     R0, SB, timer_last
        BL      clock_tick
main_serial:
        LDW     R0, SB, SSTAT
        AND     R0, R0, 1
        BEQ     main
        BL      zuride_job
        B       main

; A screen too small for the layout: only drain the keyboard and idle.
; ---------------------------------------------------------------- start-up

init:   SUB     SP, SP, 4
        STW     LNK, SP, 0
        LI      R0, INFO
        LDW     R1, R0, 0
        LI      R2, SIGNATURE
        SUB     R2, R1, R2
        BNE     init_default
        LDW     R1, R0, 4               ; width in pixels
        LDW     R2, R0, 8               ; height in lines
        LDW     R3, R0, 12              ; framebuffer address
        B       init_layout
init_default:
        MOV     R1, 1024
        MOV     R2, 768
        MOV     R3, R0
init_layout:
        STW     R1, SB, fb_w
        STW     R2, SB, fb_h
        STW     R3, SB, fb_base
        ASR     R4, R1, 3               ; bytes per line, and character columns
        STW     R4, SB, stride
        STW     R4, SB, cols
        ASR     R5, R2, 4
        STW     R5, SB, rows
        ; Rows from the top: the title, the mouse line, a rule, then the text
        ; area; a screen of fewer than 4 rows (at least 2) drops the rule, then
        ; the mouse line.
        MOV     R6, TEXT_TOP
        SUB     R7, R5, TEXT_TOP + 1
        BGE     init_top
        SUB     R6, R5, 1
init_top:
        STW     R6, SB, text_top
        SUB     R7, R5, R6
        STW     R7, SB, text_rows
        SUB     R7, R5, 1
        STW     R7, SB, text_last
        ; The message field from column MSG_COL where 32 columns of it fit, else none.
        MOV     R6, MSG_COL
        SUB     R7, R4, MSG_COL + 32
        BGE     init_msg
        MOV     R6, R4
init_msg:
        STW     R6, SB, msg_col
        MOV     R0, 0
        STW     R0, SB, cur_x
        STW     R0, SB, cur_y
        STW     R0, SB, kb_e0
        STW     R0, SB, kb_brk
        STW     R0, SB, shift_l
        STW     R0, SB, shift_r
        STW     R0, SB, ctrl_l
        STW     R0, SB, ctrl_r
        STW     R0, SB, ptr_shown
        STW     R0, SB, cur_shown
        STW     R0, SB, rx_mode
        STW     R0, SB, last_in
        MOV     R0, -1                  ; no value the registers give: draw at once
        STW     R0, SB, mouse_last
        STW     R0, SB, clock_last
        STW     R0, SB, timer_last
        LDW     R0, SB, starts          ; kept in memory across a reset
        ADD     R0, R0, 1
        STW     R0, SB, starts
        BL      clear_screen
        BL      clear_grid
        BL      draw_title
        LDW     R0, SB, text_top        ; the rule under the mouse line, where there is room
        SUB     R0, R0, TEXT_TOP
        BLT     init_norule
        MOV     R0, 2
        BL      draw_rule
init_norule:
        MOV     R0, msg_ready
        BL      show_msg
        BL      cur_show
        LDW     LNK, SP, 0
        ADD     SP, SP, 4
        B       LNK

draw_title:
        SUB     SP, SP, 4
        STW     LNK, SP, 0
        MOV     R0, 0
        MOV     R1, 1
        MOV     R2, -1
        BL      fill_rows
        MOV     R0, line
        MOV     R1, str_title           ; 80 columns, or the short one on a narrower screen
        LDW     R2, SB, cols
        SUB     R2, R2, 80
        BGE     dt_long
        MOV     R1, str_short
dt_long:
        BL      strcpy
        LDW     R1, SB, starts
        BL      put_num
        MOV     R0, 0
        MOV     R1, 0
        MOV     R2, line
        MOV     R3, 255
        LDW     R4, SB, cols            ; up to the clock, where it has room
        SUB     R5, R4, 42
        BLT     dt_all
        SUB     R4, R4, 21
dt_all:
        BL      draw_text
        LDW     LNK, SP, 0
        ADD     SP, SP, 4
        B       LNK

; R0 = screen row: a horizontal line through the middle of it.
draw_rule:
        LDW     R1, SB, fb_h
        LSL     R0, R0, 4
        SUB     R1, R1, R0
        SUB     R1, R1, 9
        LDW     R2, SB, stride
        MUL     R1, R1, R2
        LDW     R3, SB, fb_base
        ADD     R1, R1, R3
        ADD     R2, R1, R2
        MOV     R3, -1
dr_loop:
        STW     R3, R1, 0
        ADD     R1, R1, 4
        SUB     R4, R1, R2
        BLT     dr_loop
        B       LNK

; ---------------------------------------------------------------- drawing

clear_screen:
        LDW     R0, SB, fb_base
        LDW     R1, SB, stride
        LDW     R2, SB, fb_h
        MUL     R1, R1, R2
        ADD     R1, R0, R1
        MOV     R2, 0
cs_loop:
        STW     R2, R0, 0
        ADD     R0, R0, 4
        SUB     R3, R0, R1
        BLT     cs_loop
        B       LNK

; R0 = first screen row, R1 = number of rows, R2 = word to fill them with.
fill_rows:
        LDW     R3, SB, fb_h
        ADD     R4, R0, R1
        LSL     R4, R4, 4
        SUB     R4, R3, R4              ; lowest line of the rows
        LSL     R5, R0, 4
        SUB     R5, R3, R5              ; one above the highest
        LDW     R6, SB, stride
        MUL     R4, R4, R6
        MUL     R5, R5, R6
        LDW     R6, SB, fb_base
        ADD     R4, R4, R6
        ADD     R5, R5, R6
fr_loop:
        SUB     R7, R4, R5
        BGE     fr_done
        STW     R2, R4, 0
        ADD     R4, R4, 4
        B       fr_loop
fr_done:
        B       LNK

; R0 = column, R1 = screen row, R2 = character, R3 = 0 or 255 for inverse.
; Cells outside the screen are skipped; a byte without a glyph gets the
; replacement glyph.
draw_cell:
        LDW     R4, SB, cols
        SUB     R4, R0, R4
        BCC     dc_done                 ; column >= cols, unsigned
        LDW     R4, SB, rows
        SUB     R4, R1, R4
        BCC     dc_done
        SUB     R4, R2, 32
        BLT     dc_other
        SUB     R5, R4, 95
        BLT     dc_glyph
dc_other:
        MOV     R4, 95
dc_glyph:
        LSL     R4, R4, 4
        ADD     R4, R4, font
        LDW     R5, SB, fb_h
        LSL     R6, R1, 4
        SUB     R5, R5, R6
        SUB     R5, R5, 1               ; line of the glyph's top row
        LDW     R6, SB, stride
        MUL     R5, R5, R6
        LDW     R7, SB, fb_base
        ADD     R5, R5, R7
        ADD     R5, R5, R0
        MOV     R7, 16
dc_loop:
        LDB     R12, R4, 0
        XOR     R12, R12, R3
        STB     R12, R5, 0
        ADD     R4, R4, 1
        SUB     R5, R5, R6
        SUB     R7, R7, 1
        BNE     dc_loop
dc_done:
        B       LNK

; R0 = column, R1 = screen row, R2 = zero-terminated string, R3 = inverse,
; R4 = end column: the string is cut there and padded with spaces up to it.
draw_text:
        SUB     SP, SP, 24
        STW     LNK, SP, 0
        STW     R8, SP, 4
        STW     R9, SP, 8
        STW     R10, SP, 12
        STW     R11, SP, 16
        STW     R4, SP, 20
        MOV     R8, R2
        MOV     R9, R0
        MOV     R10, R1
        MOV     R11, R3
dt_loop:
        LDW     R4, SP, 20
        SUB     R4, R9, R4
        BGE     dt_done
        LDB     R2, R8, 0
        BEQ     dt_pad
        ADD     R8, R8, 1
        B       dt_draw
dt_pad: MOV     R2, ' '
dt_draw:
        MOV     R0, R9
        MOV     R1, R10
        MOV     R3, R11
        BL      draw_cell
        ADD     R9, R9, 1
        B       dt_loop
dt_done:
        LDW     R11, SP, 16
        LDW     R10, SP, 12
        LDW     R9, SP, 8
        LDW     R8, SP, 4
        LDW     LNK, SP, 0
        ADD     SP, SP, 24
        B       LNK

; R0 = message: shown in the message field of row 1.
show_msg:
        SUB     SP, SP, 4
        STW     LNK, SP, 0
        MOV     R2, R0
        LDW     R1, SB, text_top        ; no mouse line, no message field
        SUB     R1, R1, 2
        BLT     sm_none
        LDW     R0, SB, msg_col
        MOV     R1, 1
        MOV     R3, 0
        LDW     R4, SB, cols
        BL      draw_text
sm_none:
        LDW     LNK, SP, 0
        ADD     SP, SP, 4
        B       LNK

; The pointer and the text cursor are drawn by inverting pixels, so every
; change to the screen hides them first and shows them again afterwards.
begin_draw:
        SUB     SP, SP, 4
        STW     LNK, SP, 0
        BL      ptr_hide
        BL      cur_hide
        LDW     LNK, SP, 0
        ADD     SP, SP, 4
        B       LNK

end_draw:
        SUB     SP, SP, 4
        STW     LNK, SP, 0
        BL      cur_show
        BL      ptr_show
        LDW     LNK, SP, 0
        ADD     SP, SP, 4
        B       LNK

cur_show:
        LDW     R0, SB, cur_shown
        BNE     cur_ret
        MOV     R0, 1
        STW     R0, SB, cur_shown
        B       cur_toggle
cur_hide:
        LDW     R0, SB, cur_shown
        BEQ     cur_ret
        MOV     R0, 0
        STW     R0, SB, cur_shown
cur_toggle:
        LDW     R0, SB, cur_y
        LDW     R1, SB, text_top
        ADD     R0, R0, R1
        LSL     R0, R0, 4
        LDW     R1, SB, fb_h
        SUB     R1, R1, R0
        SUB     R1, R1, 1
        LDW     R2, SB, stride
        MUL     R1, R1, R2
        LDW     R0, SB, fb_base
        ADD     R1, R1, R0
        LDW     R0, SB, cur_x
        ADD     R1, R1, R0
        MOV     R3, 16
ct_loop:
        LDB     R0, R1, 0
        XOR     R0, R0, 255
        STB     R0, R1, 0
        SUB     R1, R1, R2
        SUB     R3, R3, 1
        BNE     ct_loop
cur_ret:
        B       LNK

ptr_show:
        LDW     R0, SB, ptr_shown
        BNE     cur_ret
        MOV     R0, 1
        STW     R0, SB, ptr_shown
        LDW     R0, SB, mouse_last
        LI      R1, 0xFFF
        AND     R2, R0, R1              ; x
        ASR     R3, R0, 12
        AND     R3, R3, R1              ; y, counted from the bottom line
        LDW     R4, SB, fb_w
        SUB     R5, R2, R4
        BLT     ps_x
        SUB     R2, R4, 1
ps_x:   LDW     R4, SB, fb_h
        SUB     R5, R3, R4
        BLT     ps_y
        SUB     R3, R4, 1
ps_y:   STW     R2, SB, ptr_x
        STW     R3, SB, ptr_y
        B       xor_pointer
ptr_hide:
        LDW     R0, SB, ptr_shown
        BEQ     cur_ret
        MOV     R0, 0
        STW     R0, SB, ptr_shown

; Inverts the arrow with its tip at pixel ptr_x of line ptr_y; its rows go
; down the picture, to lower lines, and stop at line 0.
xor_pointer:
        SUB     SP, SP, 12
        STW     R8, SP, 0
        STW     R9, SP, 4
        STW     R10, SP, 8
        LDW     R0, SB, ptr_x
        LDW     R1, SB, ptr_y
        AND     R2, R0, 31              ; bit of the tip within its word
        ASR     R3, R0, 5               ; word column
        LDW     R4, SB, fb_w
        ASR     R4, R4, 5               ; words per line
        MOV     R5, 0                   ; set when rows spill into the next word
        SUB     R6, R2, 0
        BEQ     xp_nospill
        SUB     R6, R4, 1
        SUB     R6, R3, R6
        BGE     xp_nospill
        MOV     R5, 1
xp_nospill:
        LSL     R6, R4, 2               ; bytes per line
        MUL     R7, R1, R6
        LDW     R0, SB, fb_base
        ADD     R7, R7, R0
        LSL     R0, R3, 2
        ADD     R7, R7, R0              ; word under the tip
        MOV     R12, 32
        SUB     R12, R12, R2            ; shift for the spilled part
        MOV     R3, arrow
        MOV     R4, 12
xp_loop:
        LDW     R0, R3, 0
        LSL     R9, R0, R2
        LDW     R8, R7, 0
        XOR     R8, R8, R9
        STW     R8, R7, 0
        SUB     R10, R5, 0
        BEQ     xp_next
        ASR     R9, R0, R12
        LDW     R8, R7, 4
        XOR     R8, R8, R9
        STW     R8, R7, 4
xp_next:
        SUB     R1, R1, 1
        BLT     xp_done
        SUB     R7, R7, R6
        ADD     R3, R3, 4
        SUB     R4, R4, 1
        BNE     xp_loop
xp_done:
        LDW     R10, SP, 8
        LDW     R9, SP, 4
        LDW     R8, SP, 0
        ADD     SP, SP, 12
        B       LNK

; ---------------------------------------------------------------- strings

; R0 = destination, R1 = zero-terminated source; R0 ends at the copied zero.
strcpy: LDB     R2, R1, 0
        STB     R2, R0, 0
        BEQ     sc_done
        ADD     R0, R0, 1
        ADD     R1, R1, 1
        B       strcpy
sc_done:
        B       LNK

; R0 = destination, R1 = value, R2 = digits: writes the value in decimal with
; leading zeros and a terminating zero; R0 ends at that zero.
put_dec:
        ADD     R0, R0, R2
        MOV     R3, 0
        STB     R3, R0, 0
        MOV     R3, R0
pd_loop:
        SUB     R3, R3, 1
        DIV.U   R1, R1, 10
        MOV.U   R4, H
        ADD     R4, R4, '0'
        STB     R4, R3, 0
        SUB     R2, R2, 1
        BNE     pd_loop
        B       LNK

; R0 = destination, R1 = value: decimal without leading zeros.
put_num:
        SUB     SP, SP, 4
        STW     LNK, SP, 0
        MOV     R2, 1
        MOV     R3, R1
pn_count:
        DIV.U   R3, R3, 10
        BEQ     pn_put
        ADD     R2, R2, 1
        B       pn_count
pn_put: BL      put_dec
        LDW     LNK, SP, 0
        ADD     SP, SP, 4
        B       LNK

; ---------------------------------------------------------------- mouse and clock

; R0 = new mouse value: move the pointer and show position and buttons.
mouse_moved:
        SUB     SP, SP, 8
        STW     LNK, SP, 0
        STW     R8, SP, 4
        MOV     R8, R0
        BL      begin_draw
        STW     R8, SB, mouse_last
        MOV     R0, line
        MOV     R1, str_x
        BL      strcpy
        LI      R1, 0xFFF
        AND     R1, R8, R1
        MOV     R2, 4
        BL      put_dec
        MOV     R1, str_y
        BL      strcpy
        ASR     R1, R8, 12
        LI      R2, 0xFFF
        AND     R1, R1, R2
        MOV     R2, 4
        BL      put_dec
        MOV     R1, str_buttons
        BL      strcpy
        MOV     R1, 'L'                 ; bit 26: left
        LSL     R2, R8, 5
        BMI     mm_left
        MOV     R1, '-'
mm_left:
        STB     R1, R0, 0
        MOV     R1, ' '
        STB     R1, R0, 1
        MOV     R1, 'M'                 ; bit 25: middle
        LSL     R2, R8, 6
        BMI     mm_middle
        MOV     R1, '-'
mm_middle:
        STB     R1, R0, 2
        MOV     R1, ' '
        STB     R1, R0, 3
        MOV     R1, 'R'                 ; bit 24: right
        LSL     R2, R8, 7
        BMI     mm_right
        MOV     R1, '-'
mm_right:
        STB     R1, R0, 4
        MOV     R1, 0
        STB     R1, R0, 5
        LDW     R1, SB, text_top        ; no mouse line on a screen of 2 rows
        SUB     R1, R1, 2
        BLT     mm_shown
        MOV     R0, 1
        MOV     R1, 1
        MOV     R2, line
        MOV     R3, 0
        MOV     R4, MSG_COL - 1
        BL      draw_text
mm_shown:
        BL      end_draw
        LDW     R8, SP, 4
        LDW     LNK, SP, 0
        ADD     SP, SP, 8
        B       LNK

; Called once per new timer value; redraws the clock when its second changed.
clock_tick:
        LDW     R0, SB, CLOCK
        LDW     R1, SB, clock_last
        SUB     R1, R0, R1
        BNE     ck_new
        B       LNK
ck_new: LDW     R1, SB, cols            ; the clock needs 42 columns beside the short title
        SUB     R1, R1, 42
        BGE     ck_draw
        STW     R0, SB, clock_last
        B       LNK
ck_draw:
        SUB     SP, SP, 8
        STW     LNK, SP, 0
        STW     R8, SP, 4
        STW     R0, SB, clock_last
        MOV     R8, R0
        BL      begin_draw
        MOV     R0, line
        ROR     R1, R8, 26
        AND     R1, R1, 63
        ADD     R1, R1, 2000
        MOV     R2, 4
        BL      put_dec
        MOV     R1, '-'
        STB     R1, R0, 0
        ADD     R0, R0, 1
        ROR     R1, R8, 22
        AND     R1, R1, 15
        MOV     R2, 2
        BL      put_dec
        MOV     R1, '-'
        STB     R1, R0, 0
        ADD     R0, R0, 1
        ROR     R1, R8, 17
        AND     R1, R1, 31
        MOV     R2, 2
        BL      put_dec
        MOV     R1, ' '
        STB     R1, R0, 0
        ADD     R0, R0, 1
        ROR     R1, R8, 12
        AND     R1, R1, 31
        MOV     R2, 2
        BL      put_dec
        MOV     R1, ':'
        STB     R1, R0, 0
        ADD     R0, R0, 1
        ROR     R1, R8, 6
        AND     R1, R1, 63
        MOV     R2, 2
        BL      put_dec
        MOV     R1, ':'
        STB     R1, R0, 0
        ADD     R0, R0, 1
        AND     R1, R8, 63
        MOV     R2, 2
        BL      put_dec
        LDW     R0, SB, cols
        SUB     R0, R0, 20
        MOV     R1, 0
        MOV     R2, line
        MOV     R3, 255
        LDW     R4, SB, cols
        BL      draw_text
        BL      end_draw
        LDW     R8, SP, 4
        LDW     LNK, SP, 0
        ADD     SP, SP, 8
        B       LNK

; ---------------------------------------------------------------- text area

clear_grid:
        LI      R0, GRID
        LDW     R1, SB, cols
        LDW     R2, SB, text_rows
        MUL     R1, R1, R2
        ADD     R1, R0, R1
        LI      R2, 0x20202020
cg_loop:
        STW     R2, R0, 0
        ADD     R0, R0, 4
        SUB     R3, R0, R1
        BLT     cg_loop
        B       LNK

clear_text:
        SUB     SP, SP, 4
        STW     LNK, SP, 0
        BL      clear_grid
        LDW     R0, SB, text_top
        LDW     R1, SB, text_rows
        MOV     R2, 0
        BL      fill_rows
        MOV     R0, 0
        STW     R0, SB, cur_x
        STW     R0, SB, cur_y
        LDW     LNK, SP, 0
        ADD     SP, SP, 4
        B       LNK

; R0 = character: stored and drawn at the cursor, which does not move.
set_cell:
        LDW     R1, SB, cur_y
        LDW     R2, SB, cur_x
        LDW     R3, SB, cols
        MUL     R4, R1, R3
        ADD     R4, R4, R2
        LI      R5, GRID
        ADD     R4, R4, R5
        STB     R0, R4, 0
        MOV     R3, 0
        MOV     R12, R0
        MOV     R0, R2
        LDW     R4, SB, text_top
        ADD     R1, R1, R4
        MOV     R2, R12
        B       draw_cell

; R0 = character: stored at the cursor, which then advances. Past the last
; row (a received file that is longer than the area) nothing is stored.
put_glyph:
        LDW     R1, SB, cur_y
        LDW     R2, SB, text_rows
        SUB     R2, R1, R2
        BLT     pg_put
        B       LNK
pg_put: SUB     SP, SP, 4
        STW     LNK, SP, 0
        BL      set_cell
        LDW     R0, SB, cur_x
        ADD     R0, R0, 1
        STW     R0, SB, cur_x
        LDW     R1, SB, cols
        SUB     R1, R0, R1
        BLT     pg_done
        BL      newline
pg_done:
        LDW     LNK, SP, 0
        ADD     SP, SP, 4
        B       LNK

; To the start of the next row; at the bottom the area scrolls, except while
; a file is received, when the rest of it is not shown.
newline:
        MOV     R0, 0
        STW     R0, SB, cur_x
        LDW     R0, SB, cur_y
        ADD     R0, R0, 1
        LDW     R1, SB, text_rows
        SUB     R1, R0, R1
        BLT     nl_store
        LDW     R1, SB, rx_mode
        BNE     nl_store
        B       scroll
nl_store:
        STW     R0, SB, cur_y
        B       LNK

; Moves the text area up by one row, on the screen and in the grid.
scroll: SUB     SP, SP, 4
        STW     LNK, SP, 0
        LI      R0, GRID
        LDW     R1, SB, cols
        ADD     R1, R0, R1
        LDW     R2, SB, text_rows
        SUB     R2, R2, 1
        LDW     R3, SB, cols
        MUL     R2, R2, R3
        ADD     R2, R0, R2              ; start of the last row
sg_loop:
        SUB     R3, R0, R2
        BGE     sg_clear
        LDW     R3, R1, 0
        STW     R3, R0, 0
        ADD     R0, R0, 4
        ADD     R1, R1, 4
        B       sg_loop
sg_clear:
        LDW     R1, SB, cols
        ADD     R1, R0, R1
        LI      R3, 0x20202020
sg_blank:
        STW     R3, R0, 0
        ADD     R0, R0, 4
        SUB     R4, R0, R1
        BLT     sg_blank
        ; lines move up by 16, to higher line numbers, highest first
        LDW     R4, SB, stride
        LDW     R5, SB, fb_h
        LDW     R6, SB, text_top
        LSL     R6, R6, 4
        SUB     R6, R5, R6              ; one above the area's top line
        MUL     R6, R6, R4
        LDW     R7, SB, fb_base
        ADD     R6, R6, R7              ; end of the destination
        LDW     R0, SB, text_last
        LSL     R0, R0, 4
        SUB     R0, R5, R0              ; lowest line of the last row's top neighbour
        MUL     R0, R0, R4
        ADD     R0, R0, R7              ; start of the destination
        LSL     R1, R4, 4               ; 16 lines of bytes
sf_loop:
        SUB     R6, R6, 4
        SUB     R2, R6, R1
        LDW     R3, R2, 0
        STW     R3, R6, 0
        SUB     R2, R6, R0
        BGT     sf_loop
        LDW     R0, SB, text_last
        MOV     R1, 1
        MOV     R2, 0
        BL      fill_rows
        LDW     LNK, SP, 0
        ADD     SP, SP, 4
        B       LNK

; R0 = byte of text: CR, LF or CR LF end a line, a tab goes to the next
; multiple of 8, anything else is a character.
put_char:
        SUB     SP, SP, 4
        STW     LNK, SP, 0
        LDW     R1, SB, last_in
        STW     R0, SB, last_in
        SUB     R2, R0, 10
        BNE     pc_cr
        SUB     R2, R1, 13
        BEQ     pc_done                 ; the LF of CR LF
        B       pc_newline
pc_cr:  SUB     R2, R0, 13
        BEQ     pc_newline
        SUB     R2, R0, 9
        BEQ     pc_tab
        BL      put_glyph
        B       pc_done
pc_tab: LDW     R0, SB, cur_y
        LDW     R1, SB, text_rows
        SUB     R0, R0, R1
        BGE     pc_done
        MOV     R0, ' '
        BL      put_glyph
        LDW     R0, SB, cur_x
        AND     R0, R0, 7
        BNE     pc_tab
        B       pc_done
pc_newline:
        BL      newline
pc_done:
        LDW     LNK, SP, 0
        ADD     SP, SP, 4
        B       LNK

; R0 = row of the grid: R0 becomes its length without trailing spaces.
row_len:
        LDW     R1, SB, cols
        MUL     R2, R0, R1
        LI      R3, GRID
        ADD     R2, R2, R3              ; start of the row
        MOV     R0, R1
rl_loop:
        SUB     R0, R0, 1
        BLT     rl_done
        ADD     R3, R2, R0
        LDB     R3, R3, 0
        SUB     R3, R3, ' '
        BEQ     rl_loop
rl_done:
        ADD     R0, R0, 1
        B       LNK

backspace:
        SUB     SP, SP, 4
        STW     LNK, SP, 0
        LDW     R0, SB, cur_x
        SUB     R0, R0, 1
        BLT     bs_up
        STW     R0, SB, cur_x
        MOV     R0, ' '
        BL      set_cell
        B       bs_done
bs_up:  LDW     R0, SB, cur_y
        SUB     R0, R0, 1
        BLT     bs_done
        STW     R0, SB, cur_y
        BL      row_len
        LDW     R1, SB, cols
        SUB     R1, R0, R1
        BLT     bs_end
        SUB     R0, R0, 1               ; a full row loses its last character
        STW     R0, SB, cur_x
        MOV     R0, ' '
        BL      set_cell
        B       bs_done
bs_end: STW     R0, SB, cur_x
bs_done:
        LDW     LNK, SP, 0
        ADD     SP, SP, 4
        B       LNK

; R0 = line separator, R1 = 1 to end the last line with it too: writes the
; text area to BUF without trailing spaces and empty rows; R0 = its length.
serialize:
        SUB     SP, SP, 24
        STW     LNK, SP, 0
        STW     R8, SP, 4
        STW     R9, SP, 8
        STW     R10, SP, 12
        STW     R11, SP, 16
        STW     R0, SP, 20
        MOV     R11, R1
        LDW     R9, SB, text_rows       ; rows in use
se_used:
        SUB     R9, R9, 1
        BLT     se_count
        MOV     R0, R9
        BL      row_len
        SUB     R0, R0, 0
        BEQ     se_used
se_count:
        ADD     R9, R9, 1
        LI      R8, BUF                 ; output position
        MOV     R10, 0                  ; row
se_row: SUB     R0, R10, R9
        BGE     se_done
        MOV     R0, R10
        BL      row_len
        LDW     R1, SB, cols
        MUL     R1, R1, R10
        LI      R2, GRID
        ADD     R1, R1, R2
se_copy:
        SUB     R0, R0, 1
        BLT     se_end
        LDB     R2, R1, 0
        STB     R2, R8, 0
        ADD     R1, R1, 1
        ADD     R8, R8, 1
        B       se_copy
se_end: ADD     R10, R10, 1
        SUB     R0, R10, R9
        BLT     se_sep
        SUB     R0, R11, 0
        BEQ     se_row
se_sep: LDW     R0, SP, 20
        STB     R0, R8, 0
        ADD     R8, R8, 1
        B       se_row
se_done:
        LI      R0, BUF
        SUB     R0, R8, R0
        LDW     R11, SP, 16
        LDW     R10, SP, 12
        LDW     R9, SP, 8
        LDW     R8, SP, 4
        LDW     LNK, SP, 0
        ADD     SP, SP, 24
        B       LNK

; ---------------------------------------------------------------- keyboard

; R0 = one byte from the keyboard, scan code set 2.
key_byte:
        SUB     R1, R0, 0xE0
        BNE     kb_f0
        MOV     R1, 1
        STW     R1, SB, kb_e0
        B       LNK
kb_f0:  SUB     R1, R0, 0xF0
        BNE     kb_code
        MOV     R1, 1
        STW     R1, SB, kb_brk
        B       LNK
kb_code:
        SUB     SP, SP, 8
        STW     LNK, SP, 0
        STW     R8, SP, 4
        LDW     R1, SB, kb_e0
        LDW     R2, SB, kb_brk
        MOV     R3, 0
        STW     R3, SB, kb_e0
        STW     R3, SB, kb_brk
        XOR     R3, R2, 1               ; 1 for a make code
        SUB     R4, R0, 0x12
        BNE     kb_rshift
        SUB     R4, R1, 0               ; E0 12 is the keyboard's own fake Shift
        BNE     kb_ret
        STW     R3, SB, shift_l
        B       kb_ret
kb_rshift:
        SUB     R4, R0, 0x59
        BNE     kb_ctrl
        SUB     R4, R1, 0
        BNE     kb_ret
        STW     R3, SB, shift_r
        B       kb_ret
kb_ctrl:
        SUB     R4, R0, 0x14
        BNE     kb_make
        SUB     R4, R1, 0
        BNE     kb_rctrl
        STW     R3, SB, ctrl_l
        B       kb_ret
kb_rctrl:
        STW     R3, SB, ctrl_r
        B       kb_ret
kb_make:
        SUB     R4, R2, 0
        BNE     kb_ret                  ; other keys act when pressed
        MOV     R8, R0
        SUB     R4, R1, 0
        BNE     kb_ext
        LDW     R1, SB, ctrl_l
        LDW     R2, SB, ctrl_r
        IOR     R1, R1, R2
        BNE     kb_command
        BL      begin_draw
        SUB     R0, R8, 0x5A
        BEQ     kb_enter
        SUB     R0, R8, 0x66
        BEQ     kb_backspace
        SUB     R0, R8, 0x0D
        BEQ     kb_tab
        MOV     R1, keytab
kb_find:
        LDW     R2, R1, 0
        BEQ     kb_drawn                ; not a key that types
        AND     R3, R2, 255
        SUB     R3, R3, R8
        BEQ     kb_found
        ADD     R1, R1, 4
        B       kb_find
kb_found:
        ASR     R0, R2, 8
        LDW     R3, SB, shift_l
        LDW     R4, SB, shift_r
        IOR     R3, R3, R4
        BEQ     kb_char
        ASR     R0, R2, 16
kb_char:
        AND     R0, R0, 255
        BL      put_char
        B       kb_drawn
kb_enter:
        MOV     R0, 13
        BL      put_char
        B       kb_drawn
kb_tab: MOV     R0, 9
        BL      put_char
        B       kb_drawn
kb_backspace:
        BL      backspace
        B       kb_drawn

; Keys after E0: arrows, Home, End, Delete, and the keypad's Enter and divide.
kb_ext: BL      begin_draw
        SUB     R0, R8, 0x75
        BEQ     kb_up
        SUB     R0, R8, 0x72
        BEQ     kb_down
        SUB     R0, R8, 0x6B
        BEQ     kb_left
        SUB     R0, R8, 0x74
        BEQ     kb_right
        SUB     R0, R8, 0x6C
        BEQ     kb_home
        SUB     R0, R8, 0x69
        BEQ     kb_end
        SUB     R0, R8, 0x71
        BEQ     kb_delete
        SUB     R0, R8, 0x5A
        BEQ     kb_enter
        SUB     R0, R8, 0x4A
        BNE     kb_drawn
        MOV     R0, '/'
        BL      put_char
        B       kb_drawn
kb_up:  LDW     R0, SB, cur_y
        SUB     R0, R0, 1
        BLT     kb_drawn
        STW     R0, SB, cur_y
        B       kb_drawn
kb_down:
        LDW     R0, SB, cur_y
        ADD     R0, R0, 1
        LDW     R1, SB, text_rows
        SUB     R1, R0, R1
        BGE     kb_drawn
        STW     R0, SB, cur_y
        B       kb_drawn
kb_left:
        LDW     R0, SB, cur_x
        SUB     R0, R0, 1
        BLT     kb_drawn
        STW     R0, SB, cur_x
        B       kb_drawn
kb_right:
        LDW     R0, SB, cur_x
        ADD     R0, R0, 1
        LDW     R1, SB, cols
        SUB     R1, R0, R1
        BGE     kb_drawn
        STW     R0, SB, cur_x
        B       kb_drawn
kb_home:
        MOV     R0, 0
        STW     R0, SB, cur_x
        B       kb_drawn
kb_end: LDW     R0, SB, cur_y
        BL      row_len
        LDW     R1, SB, cols
        SUB     R1, R0, R1
        BLT     kb_end_set
        SUB     R0, R0, 1
kb_end_set:
        STW     R0, SB, cur_x
        B       kb_drawn
kb_delete:
        MOV     R0, ' '
        BL      set_cell
        B       kb_drawn

; Ctrl with C copies, V pastes, L clears, S tells how to fetch the text.
kb_command:
        BL      begin_draw
        SUB     R0, R8, 0x21
        BEQ     kb_copy
        SUB     R0, R8, 0x2A
        BEQ     kb_paste
        SUB     R0, R8, 0x4B
        BEQ     kb_clear
        SUB     R0, R8, 0x1B
        BNE     kb_drawn
        MOV     R0, msg_send
        BL      show_msg
        B       kb_drawn
kb_copy:
        BL      copy
        B       kb_drawn
kb_paste:
        BL      paste
        B       kb_drawn
kb_clear:
        BL      clear_text
        MOV     R0, msg_cleared
        BL      show_msg
kb_drawn:
        BL      end_draw
kb_ret: LDW     R8, SP, 4
        LDW     LNK, SP, 0
        ADD     SP, SP, 8
        B       LNK

; ---------------------------------------------------------------- clipboard

; The text area to the host clipboard, lines ended by CR.
copy:   SUB     SP, SP, 12
        STW     LNK, SP, 0
        STW     R8, SP, 4
        STW     R9, SP, 8
        MOV     R0, 13
        MOV     R1, 0
        BL      serialize
        MOV     R8, R0
        SUB     R0, R0, 0
        BNE     cp_put
        MOV     R0, msg_nothing
        BL      show_msg
        B       cp_done
cp_put: STW     R8, SB, CLIPC           ; announces the length
        LI      R9, BUF
        ADD     R1, R9, R8
cp_loop:
        LDB     R0, R9, 0
        STW     R0, SB, CLIPD
        ADD     R9, R9, 1
        SUB     R0, R9, R1
        BLT     cp_loop
        MOV     R0, line
        MOV     R1, str_copied
        BL      strcpy
        MOV     R1, R8
        BL      put_num
        MOV     R1, str_chars
        BL      strcpy
        MOV     R0, line
        BL      show_msg
cp_done:
        LDW     R9, SP, 8
        LDW     R8, SP, 4
        LDW     LNK, SP, 0
        ADD     SP, SP, 12
        B       LNK

; The host clipboard typed into the text area.
paste:  SUB     SP, SP, 12
        STW     LNK, SP, 0
        STW     R8, SP, 4
        STW     R9, SP, 8
        LDW     R8, SB, CLIPC           ; characters waiting
        SUB     R0, R8, 0
        BNE     pa_start
        MOV     R0, msg_empty
        BL      show_msg
        B       pa_done
pa_start:
        LI      R0, PASTE_MAX
        SUB     R0, R8, R0
        BCC     pa_cut                  ; more than that, unsigned: shown in part
        B       pa_go
pa_cut: LI      R8, PASTE_MAX
pa_go:  MOV     R9, 0
        STW     R9, SB, last_in
pa_loop:
        SUB     R0, R9, R8
        BGE     pa_end
        LDW     R0, SB, CLIPD
        AND     R0, R0, 255
        BL      put_char
        ADD     R9, R9, 1
        B       pa_loop
pa_end: MOV     R0, -1                  ; ends a clipboard read that was cut
        STW     R0, SB, CLIPC
        MOV     R0, line
        MOV     R1, str_pasted
        BL      strcpy
        MOV     R1, R8
        BL      put_num
        MOV     R1, str_chars
        BL      strcpy
        MOV     R0, line
        BL      show_msg
pa_done:
        LDW     R9, SP, 8
        LDW     R8, SP, 4
        LDW     LNK, SP, 0
        ADD     SP, SP, 12
        B       LNK

; ---------------------------------------------------------------- ZURide

; A job is waiting: read its direction and file name, acknowledge with 16,
; then receive the file into the text area or send the text area.
zuride_job:
        SUB     SP, SP, 16
        STW     LNK, SP, 0
        STW     R8, SP, 4
        STW     R9, SP, 8
        STW     R10, SP, 12
        BL      begin_draw
        LDW     R8, SB, SDATA           ; 0x21: the guest receives, 0x22: it sends
        MOV     R1, zname
        MOV     R2, 0
zj_name:
        LDW     R0, SB, SDATA
        BEQ     zj_named
        SUB     R3, R2, 31
        BGE     zj_name
        ADD     R3, R1, R2
        STB     R0, R3, 0
        ADD     R2, R2, 1
        B       zj_name
zj_named:
        ADD     R3, R1, R2
        MOV     R0, 0
        STB     R0, R3, 0
        MOV     R0, 16
        STW     R0, SB, SDATA
        SUB     R0, R8, 0x21
        BEQ     zj_receive
        SUB     R0, R8, 0x22
        BEQ     zj_send
        B       zj_done

zj_receive:
        BL      clear_text
        MOV     R0, 1
        STW     R0, SB, rx_mode
        MOV     R0, 0
        STW     R0, SB, last_in
        MOV     R9, 0                   ; bytes received
zr_block:
        LDW     R10, SB, SDATA          ; block length; 0 ends the job
        BEQ     zr_end
        MOV     R8, R10
zr_byte:
        LDW     R0, SB, SDATA
        BL      put_char
        ADD     R9, R9, 1
        SUB     R8, R8, 1
        BNE     zr_byte
        SUB     R0, R10, 255
        BEQ     zr_block
        LDW     R0, SB, SDATA           ; after a short block this read ends the job
zr_end: MOV     R0, 0
        STW     R0, SB, rx_mode
        LDW     R0, SB, cur_y           ; the cursor stays inside the area
        LDW     R1, SB, text_rows
        SUB     R2, R0, R1
        BLT     zr_msg
        SUB     R0, R1, 1
        STW     R0, SB, cur_y
        MOV     R0, 0
        STW     R0, SB, cur_x
zr_msg: MOV     R0, line
        MOV     R1, str_received
        BL      strcpy
        MOV     R1, zname
        BL      strcpy
        MOV     R1, str_comma
        BL      strcpy
        MOV     R1, R9
        BL      put_num
        MOV     R1, str_bytes
        BL      strcpy
        MOV     R0, line
        BL      show_msg
        B       zj_done

; Blocks of 255 bytes; the last one is shorter, possibly empty.
zj_send:
        MOV     R0, 10
        MOV     R1, 1
        BL      serialize
        MOV     R9, R0                  ; bytes to send
        MOV     R10, R0                 ; bytes left
        LI      R8, BUF
zs_block:
        MOV     R1, R10
        SUB     R0, R10, 255
        BLT     zs_len
        MOV     R1, 255
zs_len: STW     R1, SB, SDATA
        SUB     R10, R10, R1
        MOV     R2, R1
zs_byte:
        SUB     R2, R2, 1
        BLT     zs_sent
        LDB     R0, R8, 0
        STW     R0, SB, SDATA
        ADD     R8, R8, 1
        B       zs_byte
zs_sent:
        SUB     R0, R1, 255
        BEQ     zs_block
        LDW     R0, SB, SDATA           ; the acknowledgement ends the job
        MOV     R0, line
        MOV     R1, str_sent
        BL      strcpy
        MOV     R1, R9
        BL      put_num
        MOV     R1, str_bytes_to
        BL      strcpy
        MOV     R1, zname
        BL      strcpy
        MOV     R0, line
        BL      show_msg
zj_done:
        BL      end_draw
        LDW     R10, SP, 12
        LDW     R9, SP, 8
        LDW     R8, SP, 4
        LDW     LNK, SP, 0
        ADD     SP, SP, 16
        B       LNK

; ---------------------------------------------------------------- data

; Keys that type: make code, character, character with Shift.
keytab: .word   0x1C + 'a' * 256 + 'A' * 65536
        .word   0x32 + 'b' * 256 + 'B' * 65536
        .word   0x21 + 'c' * 256 + 'C' * 65536
        .word   0x23 + 'd' * 256 + 'D' * 65536
        .word   0x24 + 'e' * 256 + 'E' * 65536
        .word   0x2B + 'f' * 256 + 'F' * 65536
        .word   0x34 + 'g' * 256 + 'G' * 65536
        .word   0x33 + 'h' * 256 + 'H' * 65536
        .word   0x43 + 'i' * 256 + 'I' * 65536
        .word   0x3B + 'j' * 256 + 'J' * 65536
        .word   0x42 + 'k' * 256 + 'K' * 65536
        .word   0x4B + 'l' * 256 + 'L' * 65536
        .word   0x3A + 'm' * 256 + 'M' * 65536
        .word   0x31 + 'n' * 256 + 'N' * 65536
        .word   0x44 + 'o' * 256 + 'O' * 65536
        .word   0x4D + 'p' * 256 + 'P' * 65536
        .word   0x15 + 'q' * 256 + 'Q' * 65536
        .word   0x2D + 'r' * 256 + 'R' * 65536
        .word   0x1B + 's' * 256 + 'S' * 65536
        .word   0x2C + 't' * 256 + 'T' * 65536
        .word   0x3C + 'u' * 256 + 'U' * 65536
        .word   0x2A + 'v' * 256 + 'V' * 65536
        .word   0x1D + 'w' * 256 + 'W' * 65536
        .word   0x22 + 'x' * 256 + 'X' * 65536
        .word   0x35 + 'y' * 256 + 'Y' * 65536
        .word   0x1A + 'z' * 256 + 'Z' * 65536
        .word   0x16 + '1' * 256 + '!' * 65536
        .word   0x1E + '2' * 256 + '@' * 65536
        .word   0x26 + '3' * 256 + '#' * 65536
        .word   0x25 + '4' * 256 + '$' * 65536
        .word   0x2E + '5' * 256 + '%' * 65536
        .word   0x36 + '6' * 256 + '^' * 65536
        .word   0x3D + '7' * 256 + '&' * 65536
        .word   0x3E + '8' * 256 + '*' * 65536
        .word   0x46 + '9' * 256 + '(' * 65536
        .word   0x45 + '0' * 256 + ')' * 65536
        .word   0x29 + ' ' * 256 + ' ' * 65536
        .word   0x4E + '-' * 256 + '_' * 65536
        .word   0x55 + '=' * 256 + '+' * 65536
        .word   0x54 + '[' * 256 + '{' * 65536
        .word   0x5B + ']' * 256 + '}' * 65536
        .word   0x5D + '\\' * 256 + '|' * 65536
        .word   0x61 + '\\' * 256 + '|' * 65536
        .word   0x4C + ';' * 256 + ':' * 65536
        .word   0x52 + '\'' * 256 + '"' * 65536
        .word   0x0E + '`' * 256 + '~' * 65536
        .word   0x41 + ',' * 256 + '<' * 65536
        .word   0x49 + '.' * 256 + '>' * 65536
        .word   0x4A + '/' * 256 + '?' * 65536
        .word   0x7C + '*' * 256 + '*' * 65536   ; keypad
        .word   0x7B + '-' * 256 + '-' * 65536
        .word   0x79 + '+' * 256 + '+' * 65536
        .word   0x71 + '.' * 256 + '.' * 65536
        .word   0x70 + '0' * 256 + '0' * 65536
        .word   0x69 + '1' * 256 + '1' * 65536
        .word   0x72 + '2' * 256 + '2' * 65536
        .word   0x7A + '3' * 256 + '3' * 65536
        .word   0x6B + '4' * 256 + '4' * 65536
        .word   0x73 + '5' * 256 + '5' * 65536
        .word   0x74 + '6' * 256 + '6' * 65536
        .word   0x6C + '7' * 256 + '7' * 65536
        .word   0x75 + '8' * 256 + '8' * 65536
        .word   0x7D + '9' * 256 + '9' * 65536
        .word   0

; The pointer, one word per row from the tip down, bit 0 leftmost.
arrow:  .word   0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF, 0x1F, 0x1B, 0x31, 0x60

str_title:    .asciz  " Varnel demo guest     Ctrl+C copy   Ctrl+V paste   Ctrl+L clear     start "
str_short:    .asciz  " Varnel demo  start "
str_x:        .asciz  "x "
str_y:        .asciz  "  y "
str_buttons:  .asciz  "  buttons "
str_copied:   .asciz  "Copied "
str_pasted:   .asciz  "Pasted "
str_chars:    .asciz  " characters"
str_received: .asciz  "Received "
str_comma:    .asciz  ", "
str_bytes:    .asciz  " bytes"
str_sent:     .asciz  "Sent "
str_bytes_to: .asciz  " bytes to "
msg_ready:    .asciz  "Type here. Files come in through ZURide.REC and go out through ZURide.SND."
msg_send:     .asciz  "To fetch this text, write ZURide.SND naming a host file."
msg_cleared:  .asciz  "Cleared"
msg_nothing:  .asciz  "Nothing to copy"
msg_empty:    .asciz  "The clipboard is empty"

        .align  4
starts:     .word 0                     ; times started since the image was loaded
fb_base:    .word 0
fb_w:       .word 0
fb_h:       .word 0
stride:     .word 0
cols:       .word 0
rows:       .word 0
text_rows:  .word 0
text_top:   .word 0             ; first screen row of the text area: TEXT_TOP, or less on a low screen
text_last:  .word 0             ; its last screen row
msg_col:    .word 0             ; first column of the message field; cols for none
cur_x:      .word 0
cur_y:      .word 0
cur_shown:  .word 0
kb_e0:      .word 0
kb_brk:     .word 0
shift_l:    .word 0
shift_r:    .word 0
ctrl_l:     .word 0
ctrl_r:     .word 0
mouse_last: .word 0
ptr_shown:  .word 0
ptr_x:      .word 0
ptr_y:      .word 0
timer_last: .word 0
clock_last: .word 0
rx_mode:    .word 0
last_in:    .word 0
zname:      .space 32
line:       .space 264
