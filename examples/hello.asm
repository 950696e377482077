; hello.asm - a boot sector that prints a line, checks itself and stops.
;
; Build:  vesk examples/hello.asm          (writes examples/hello.bin)
; Run:    qemu-system-i386 -display none -serial stdio -no-reboot
;           -device isa-debug-exit,iobase=0xf4,iosize=0x04
;           -drive file=examples/hello.bin,format=raw,if=floppy
;
; How a PC starts: the BIOS reads the first sector (512 bytes) of the boot
; disk to address 0x7c00 and, if its last two bytes are 0x55 0xAA, jumps to
; its first byte. The CPU is then in real mode: 16-bit registers, and an
; address is segment * 16 + offset.
;
; The program prints its message twice: on the screen through the BIOS video
; service, and on the first serial port (COM1), where a test or a terminal can
; read it. Then it checks a few facts about itself, reports the result on
; COM1 and ends the virtual machine through qemu's isa-debug-exit device.
;
; Writing to vesk: a label ends with a colon, one that starts with a dot
; (.next) belongs to the label before it (puts.next), ";" starts a comment,
; and byte and word accesses to memory are written out in full (byte [bx],
; word [x]) where no register operand gives their size.

[ORG 0x7c00]            ; the address the BIOS loads us to: labels get the
                        ; values the code sees at run time
[BITS 16]               ; real mode runs 16-bit code

COM1            equ 0x3f8       ; I/O port of the first serial port's data
COM1_LSR        equ COM1+5      ; its line status register
LSR_THR_EMPTY   equ 0x20        ; status bit: ready to take the next byte
EXIT_PORT       equ 0xf4        ; qemu's isa-debug-exit device
EXIT_OK         equ 0           ; qemu then exits with status 0*2+1 = 1
EXIT_FAILED     equ 1           ; ... and with status 1*2+1 = 3

start:
        ; The BIOS jumps here with cs:ip = 0:0x7c00, or on some machines
        ; 0x07c0:0, the same address. A far jump sets both cs and ip, so
        ; from here on cs is 0 and ip matches the labels.
        jmp 0:segment_zero
segment_zero:
        cli                     ; no interrupts while the stack moves
        xor ax, ax
        mov ds, ax              ; data segment 0: an offset is an address
        mov es, ax
        mov ss, ax
        mov sp, 0x7c00          ; the stack grows down, below this sector
        sti
        cld                     ; string instructions count upwards

        call serial_init

        ; Print the message; puts returns its length in cx.
        mov si, message
        call puts
        mov word [printed], cx

        ; Check 1: we run at the address [ORG] promised, in segment 0.
        ; call pushes the address of the next instruction; pop takes it
        ; back.
        mov byte [check], 1
        call where
where:
        pop ax
        cmp ax, where
        jne failed
        mov ax, cs
        cmp ax, 0
        jne failed

        ; Check 2: the boot signature, written by the dw at the end of the
        ; file, is where the BIOS looked for it: the last word of the sector.
        mov byte [check], 2
        cmp word [0x7dfe], 0xaa55
        jne failed

        ; Check 3: the number of characters printed matches the length that
        ; the assembler computed from two labels (MESSAGE_LENGTH, below).
        mov byte [check], 3
        cmp word [printed], MESSAGE_LENGTH
        jne failed

        ; Check 4: 8-bit halves of a 16-bit register, and a loop. loop
        ; decrements cx and jumps back while cx is not 0.
        mov byte [check], 4
        mov ax, 0x1234
        mov cx, 4
rotate: rol ax, 1               ; 4 rotations by 1 bit = one hex digit
        loop rotate
        cmp ah, 0x23
        jne failed
        cmp al, 0x41
        jne failed

        mov si, passed_text
        call puts
        mov al, EXIT_OK
        jmp finish

failed:
        mov si, failed_text     ; "check "
        call puts
        mov al, byte [check]
        add al, '0'             ; the checks are numbered 1 to 9
        call putc
        mov si, failed_tail     ; " failed"
        call puts
        mov al, EXIT_FAILED

finish:
        out EXIT_PORT, al       ; ends qemu; on a real PC nothing listens
halt:
        cli
        hlt                     ; sleep until an interrupt: none will come
        jmp halt

; serial_init: 115200 baud, 8 data bits, no parity, 1 stop bit.
; out dx, al writes al to the port whose number is in dx.
serial_init:
        mov dx, COM1+1
        mov al, 0
        out dx, al              ; no serial interrupts
        mov dx, COM1+3
        mov al, 0x80
        out dx, al              ; line control: next two ports set the speed
        mov dx, COM1
        mov al, 1
        out dx, al              ; divisor 1 = 115200 baud (low byte)
        mov dx, COM1+1
        mov al, 0
        out dx, al              ; (high byte)
        mov dx, COM1+3
        mov al, 3
        out dx, al              ; 8 bits, no parity, 1 stop bit
        ret

; puts: prints the zero-terminated text at ds:si; returns its length in cx.
puts:
        xor cx, cx
.next:
        lodsb                   ; al = byte at ds:si, si moves on by 1
        cmp al, 0
        je .done
        call putc
        inc cx
        jmp short .next
.done:
        ret

; putc: prints al on the screen and on COM1; keeps every register.
putc:
        push ax
        push bx
        push dx
        mov ah, 0x0e            ; BIOS video: teletype output of al
        mov bx, 7               ; page 0, light grey
        int 0x10
        pop dx
        pop bx
        pop ax
        push ax
        push dx
        mov ah, al              ; keep the character while al reads status
        mov dx, COM1_LSR
.wait:
        in al, dx
        test al, LSR_THR_EMPTY
        jz .wait              ; wait until the port can take a byte
        mov al, ah
        mov dx, COM1
        out dx, al
        pop dx
        pop ax
        ret

message:        db 'Hello from vesk', 13, 10, 0
message_end:
MESSAGE_LENGTH  equ message_end-message-1   ; all but the closing 0
passed_text:    db 'hello: all checks passed', 13, 10, 0
failed_text:    db 'hello: check ', 0
failed_tail:    db ' failed', 13, 10, 0
check:          db 0                        ; number of the running check
printed:        dw 0

        times 510-($-$$) db 0   ; fill the sector up to byte 510
        dw 0xaa55               ; the signature: bytes 0x55, 0xAA
