; hello.asm - a boot sector that prints a line through the BIOS and halts.
;
; The BIOS loads the first sector of a disk to 0x7c00 and jumps there in
; 16-bit real mode. [ORG 0x7c00] tells the assembler that address, so labels
; get the values the code sees at run time.

[ORG 0x7c00]
[BITS 16]

start:
        cli
        xor ax, ax              ; data and stack segments at 0
        mov ds, ax
        mov ss, ax
        mov sp, 0x7c00          ; the stack grows down below the boot sector
        sti

        mov si, message
print_next:
        lodsb                   ; al = next byte of the message, si moves on
        cmp al, 0
        je done
        mov ah, 0x0e            ; BIOS teletype output of al
        mov bx, 7
        int 0x10
        jmp print_next
done:
        cli
        hlt
        jmp done

message db 'Hello from vesk', 13, 10, 0

        times 0x7dfe-$ db 0     ; pad to byte 510 of the sector
        dw 0xaa55               ; boot signature
