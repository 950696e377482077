; macros.asm - a boot sector written with the preprocessor: macros, conditional
; assembly, repetition and the string functions.
;
; Build:  vesk examples/macros.asm         (writes examples/macros.bin)
;         vesk -D VERBOSE examples/macros.asm   (prints each check as it passes)
; Run:    qemu-system-i386 -display none -serial stdio -no-reboot
;           -device isa-debug-exit,iobase=0xf4,iosize=0x04
;           -drive file=examples/macros.bin,format=raw,if=floppy
;
; The preprocessor reads the source before the assembler does. Its lines
; start with "%": %define names a text, %macro a group of lines with
; parameters (%1, %2, ... and %0 for their count), %if keeps or drops the
; lines up to its %endif, %rep repeats lines. What it hands on is plain
; assembly; the bytes are the same as NASM's for the same source.

%include "include/pc.inc"

[ORG BOOT_ADDRESS]
[BITS 16]

; Settings that a -D option can change: vesk -D TABLE_SIZE=12 ...
%ifndef TABLE_SIZE
  %define TABLE_SIZE 16
%endif
%if TABLE_SIZE < 2 || TABLE_SIZE > 32
  %error TABLE_SIZE must lie between 2 and 32
%endif

%define NAME 'macros'
%strlen NAME_LENGTH NAME

; print TEXT: sends a quoted text on COM1. The text is put in the code, and
; jumped over; %%text is a label of its own in every expansion.
%macro print 1
        push si
        mov si, %%text
        call puts
        pop si
        jmp short %%done
%%text: db %1, 0
%%done:
%endmacro

; pushall REG, ...: pushes any number of registers; popall the same ones
; takes them back in the reverse order. %rotate turns the parameter list.
%macro pushall 1-*
  %rep %0
        push %1
    %rotate 1
  %endrep
%endmacro
%macro popall 1-*
  %rep %0
    %rotate -1
        pop %1
  %endrep
%endmacro

; check NUMBER, A, B: the check fails unless A equals B. With -D VERBOSE it
; says so when it passes.
%macro check 3
        mov byte [current], %1
        cmp %2, %3
        jne failed
%ifdef VERBOSE
        print {'check ', '0' + %1, ' passed', 13, 10}
%endif
%endmacro

; repeat ... until_zero REG: a loop that runs until REG counts down to 0. The
; two macros meet through a context: %$again is the label of the innermost
; open repeat.
%macro repeat 0
  %push repeat
%$again:
%endmacro
%macro until_zero 1
  %ifnctx repeat
    %error until_zero without repeat
  %endif
        dec %1
        jnz %$again
  %pop
%endmacro

start:
        jmp 0:segment_zero      ; cs:ip = 0:label, whatever the BIOS gave
segment_zero:
        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, BOOT_ADDRESS
        sti
        cld
        call serial_init
        print {'Hello from ', NAME, 13, 10}

        ; Check 1: the table of squares that %rep wrote adds up to the sum
        ; the preprocessor computed while it wrote it.
        xor ax, ax
        mov si, squares
        mov cx, TABLE_SIZE
        repeat
        add ax, word [si]
        add si, 2
        until_zero cx
        check 1, ax, SQUARES_SUM

        ; Check 2: pushall and popall keep every register they name.
        mov ax, 0x1111
        mov bx, 0x2222
        mov cx, 0x3333
        pushall ax, bx, cx
        xor ax, ax
        xor bx, bx
        xor cx, cx
        popall ax, bx, cx
        add ax, bx
        add ax, cx
        check 2, ax, 0x6666

        ; Check 3: %strlen counted the name's characters; the program counts
        ; them again at run time.
        mov si, name_text
        xor cx, cx
count_name:
        lodsb
        inc cx
        cmp al, 0
        jne count_name
        dec cx                  ; the closing 0 does not count
        check 3, cx, NAME_LENGTH

        print {NAME, ': all checks passed', 13, 10}
        mov al, EXIT_OK
        jmp finish

failed:
        print {NAME, ': check '}
        mov si, current
        lodsb                   ; al = the number of the check that failed
        add al, '0'
        call putc
        print {' failed', 13, 10}
        mov al, EXIT_FAILED
finish:
        out EXIT_PORT, al
halt:
        cli
        hlt
        jmp halt

%include "include/serial16.inc"

name_text:      db NAME, 0
current:        db 0

; The squares 0, 1, 4, 9 ... as words, and their sum, counted as they are written.
squares:
%assign i 0
%assign sum 0
%rep TABLE_SIZE
        dw i * i
  %assign sum sum + i * i
  %assign i i + 1
%endrep
SQUARES_SUM     equ sum

        times 510-($-$$) db 0   ; (a negative count, if the code grew too long, is an error)
        dw BOOT_SIGNATURE
