; A small protected-mode setup: the listing of this file is compared with
; listing.expected by tests/cli_test.cpp.
org 0x7c00
start:  cli
        lgdt [gdt_ptr]
        jmp past_gdt        ; a forward jump
%include "tables.inc"
past_gdt:
        mov ax, gdt_end - gdt - 1
msg     db "Listing example", 0
        times 4 dw 0x1234
        times 3 db 1, 2
kernel_tss tss
bits 32
        mov eax, kernel_tss.esp0
