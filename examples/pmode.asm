; pmode.asm - a boot loader that loads a 32-bit kernel and runs it in
; protected mode, checking the CPU's behaviour as it goes.
;
; Build:  vesk examples/pmode.asm          (writes examples/pmode.bin)
; Run:    qemu-system-i386 -display none -serial stdio -no-reboot
;           -device isa-debug-exit,iobase=0xf4,iosize=0x04
;           -drive file=examples/pmode.bin,format=raw,if=floppy
;
; The file makes one disk image of two parts:
;
;   sector 1       the boot sector. The BIOS loads it to 0x7c00 and runs it
;                  in 16-bit real mode. It loads the rest of the image from
;                  disk to 0x10000 (64 KiB), sets up a global descriptor
;                  table (GDT), switches the CPU to protected mode and jumps
;                  to the 32-bit kernel.
;   sectors 2..    the kernel, 32-bit code at 0x10000. It sets up an
;                  interrupt descriptor table (IDT) and a task-state segment
;                  (TSS) and runs numbered checks of calls, branches, loops,
;                  the stack, string instructions, memory operands of every
;                  size, an interrupt, the TSS, a trip to user mode
;                  (privilege level 3) and back, and a segment override.
;
; Everything is reported on the first serial port (COM1). The last line is
; "pmode: all 12 checks passed", or "pmode: check N failed" naming the first
; check that went wrong. Then qemu is told to exit through its isa-debug-exit
; device (exit status 1 after success, 3 after a failure).
;
; Notes on vesk's language used here: labels end with a colon; a memory
; operand without a size keyword and without a register operand beside it
; takes its size from its address ([bx] is a word, [ebx] and [label above
; 64 KiB] a doubleword), so such sizes are written out (byte [x]);
; expressions are computed from left to right, with no precedence
; (2+3*4 is 20), and parentheses group.

; ---------------------------------------------------------------------------
; Constants
; ---------------------------------------------------------------------------

COM1            equ 0x3f8       ; first serial port: data register
COM1_LSR        equ COM1+5      ; line status register
LSR_THR_EMPTY   equ 0x20        ; status bit: ready for the next byte
EXIT_PORT       equ 0xf4        ; qemu's isa-debug-exit device
EXIT_OK         equ 0           ; qemu's exit status becomes 0*2+1 = 1
EXIT_FAILED     equ 1           ; ... and 1*2+1 = 3

SECTOR_SIZE     equ 512
KERNEL_SEGMENT  equ 0x1000      ; real-mode segment of the kernel's load
KERNEL_ADDRESS  equ KERNEL_SEGMENT*16   ; the same place as an address
KERNEL_MAGIC    equ 0x4b534556  ; the bytes 'V','E','S','K' as a dword

; Selectors: the byte offset of a descriptor in the GDT, plus the requested
; privilege level (RPL) in the low two bits.
CODE_SEL        equ 0x08        ; kernel code, privilege level 0
DATA_SEL        equ 0x10        ; kernel data and stack
TSS_SEL         equ 0x18        ; the task-state segment
USER_CODE_SEL   equ 0x20+3      ; user code, privilege level 3
USER_DATA_SEL   equ 0x28+3      ; user data and stack
WINDOW_SEL      equ 0x30        ; a small data segment based at window

KERNEL_STACK    equ 0x90000     ; top of the kernel's stack (grows down)
RING0_STACK     equ 0x80000     ; stack the CPU switches to on an
                                ; interrupt from user mode (TSS esp0)
USER_STACK      equ 0x70000     ; top of the user-mode stack

[ORG 0x7c00]
[BITS 16]

; ===========================================================================
; Stage 1: the boot sector, 16-bit real mode
; ===========================================================================

boot:
        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7c00          ; stack just below the boot sector
        sti
        cld
        mov byte [boot_drive], dl       ; the BIOS says which disk we are on

        call serial_init
        mov si, text_booting
        call puts16

        ; Load the kernel: BIOS disk service int 0x13, function ah = 2
        ; reads al sectors from cylinder ch, head dh, sector cl (counted
        ; from 1; sector 1 is this boot sector) of drive dl to es:bx.
        ; Disks can fail now and then, so reset and retry a few times.
        mov byte [retries], 3
load_again:
        mov ax, KERNEL_SEGMENT
        mov es, ax
        xor bx, bx              ; es:bx = 0x1000:0 = address 0x10000
        mov ah, 2
        mov al, KERNEL_SECTORS
        mov ch, 0
        mov cl, 2
        mov dh, 0
        mov dl, byte [boot_drive]
        int 0x13
        jnc loaded              ; carry clear: the sectors are in memory
        mov ah, 0               ; function 0: reset the disk system
        mov dl, byte [boot_drive]
        int 0x13
        dec byte [retries]
        jnz load_again
        mov si, text_disk_error
        call puts16
        mov al, EXIT_FAILED
        out EXIT_PORT, al
        jmp halt16

loaded:
        ; Check 1: the first and the last dword of the kernel hold the
        ; magic number, so every sector arrived. es still points at the
        ; kernel; "es:" in the operand makes the CPU use it instead of ds.
        mov byte [check16], 1
        xor bx, bx
        cmp dword [es:bx], KERNEL_MAGIC
        jne failed16
        mov bx, kernel_trailer-KERNEL_ADDRESS
        cmp dword [es:bx], KERNEL_MAGIC
        jne failed16
        mov si, text_loaded
        call puts16

        ; Switch to protected mode. With interrupts off (the real-mode
        ; interrupt table means nothing in protected mode), load the GDT
        ; register, set bit 0 (PE) of control register cr0, and make a far
        ; jump: it loads cs with a selector of the new GDT and starts the
        ; 32-bit code. The kernel lies above 64 KiB, so the jump needs a
        ; 32-bit offset: "jmp dword". (Every address used here stays below
        ; 1 MiB, so the A20 gate, which keeps address bit 20 at 0 on a PC
        ; that starts up, can stay as the BIOS left it.)
        cli
        lgdt [gdt_pointer]
        mov eax, cr0
        or eax, 1
        mov cr0, eax
        jmp dword CODE_SEL:protected_mode

failed16:
        mov si, text_check
        call puts16
        mov al, byte [check16]
        add al, '0'
        call putc16
        mov si, text_failed
        call puts16
        mov al, EXIT_FAILED
        out EXIT_PORT, al
halt16:
        cli
        hlt
        jmp halt16

; serial_init: COM1 at 115200 baud, 8 data bits, no parity, 1 stop bit.
serial_init:
        mov dx, COM1+1
        mov al, 0
        out dx, al              ; no serial interrupts
        mov dx, COM1+3
        mov al, 0x80
        out dx, al              ; the next two registers are the divisor
        mov dx, COM1
        mov al, 1
        out dx, al              ; divisor 1: 115200 baud
        mov dx, COM1+1
        mov al, 0
        out dx, al
        mov dx, COM1+3
        mov al, 3
        out dx, al              ; 8 bits, no parity, 1 stop bit
        ret

; puts16: sends the zero-terminated text at ds:si to COM1.
puts16:
        lodsb
        cmp al, 0
        je puts16_done
        call putc16
        jmp puts16
puts16_done:
        ret

; putc16: sends al to COM1 once the port is ready for it.
putc16:
        push dx
        push ax
        mov dx, COM1_LSR
putc16_wait:
        in al, dx
        test al, LSR_THR_EMPTY
        jz putc16_wait
        pop ax
        mov dx, COM1
        out dx, al
        pop dx
        ret

; The GDT: one 8-byte descriptor per segment, built with desc base, limit,
; flags. With D_BIG_LIM the limit counts 4 KiB pages, so 0xFFFFF pages cover
; all 4 GiB; D_BIG makes a code segment run 32-bit code. Entry 0 must be
; the null descriptor.
gdt:
        dd 0, 0                                                 ; 0x00
        desc 0, 0xFFFFF, D_CODE+D_READ+D_BIG+D_BIG_LIM          ; 0x08
        desc 0, 0xFFFFF, D_DATA+D_WRITE+D_BIG+D_BIG_LIM         ; 0x10
tss_descriptor:
        desc kernel_tss, TSS_SIZE-1, D_TSS                      ; 0x18
        desc 0, 0xFFFFF, D_CODE+D_READ+D_BIG+D_BIG_LIM+D_DPL3   ; 0x20
        desc 0, 0xFFFFF, D_DATA+D_WRITE+D_BIG+D_BIG_LIM+D_DPL3  ; 0x28
        desc window, WINDOW_SIZE-1, D_DATA+D_WRITE              ; 0x30
gdt_end:

; What lgdt reads: the table's size minus 1, then its address.
gdt_pointer:
        dw gdt_end-gdt-1
        dd gdt

boot_drive:     db 0
retries:        db 0
check16:        db 0
text_booting:   db 'pmode: booting', 13, 10, 0
text_loaded:    db 'pmode: kernel loaded', 13, 10, 0
text_disk_error: db 'pmode: disk read failed', 13, 10, 0
text_check:     db 'pmode: check ', 0
text_failed:    db ' failed', 13, 10, 0

        times 510-($-$$) db 0   ; pad the boot sector to 510 bytes
        dw 0xaa55               ; and sign it

; ===========================================================================
; Stage 2: the kernel, 32-bit protected mode, loaded to 0x10000
; ===========================================================================

; [ORG] adds to the location counter. Here it stands at 0x7e00 (0x7c00 plus
; the 512 bytes above); adding KERNEL_ADDRESS-$ makes the next label 0x10000,
; the address the boot sector loads the kernel to. No bytes are written.
[ORG KERNEL_ADDRESS-$]
[BITS 32]

kernel_start:
        dd KERNEL_MAGIC         ; checked by the boot sector

protected_mode:
        ; cs holds CODE_SEL now; the other segment registers still hold
        ; real-mode values and must be loaded with the data selector.
        mov ax, DATA_SEL
        mov ds, ax
        mov es, ax
        mov fs, ax
        mov gs, ax
        mov ss, ax
        mov esp, KERNEL_STACK
        lidt [idt_pointer]      ; from now on exceptions are reported

        mov esi, text_protected
        call puts

; --- Check 2: segment registers hold the selectors of the far jump and of
; the loads above.
        mov dword [check], 2
        mov ax, cs
        cmp ax, CODE_SEL
        jne fail
        mov ax, ss
        cmp ax, DATA_SEL
        jne fail

; --- Check 3: calls and returns. factorial calls itself; each level passes
; its argument on the stack and removes it on return with "ret 4".
        mov dword [check], 3
        push 5
        call factorial
        cmp eax, 120
        jne fail
        call return_seven       ; a plain call and ret
        cmp eax, 7
        jne fail

; --- Check 4: conditional jumps, taken and not taken, short (a signed byte
; of distance, up to 127 bytes) and near (a 32-bit distance), forwards and
; backwards. vesk picks the short form when the target is close enough.
        mov dword [check], 4
        xor ecx, ecx
count_up:
        inc ecx
        cmp ecx, 3
        jb count_up             ; short backwards: taken twice
        je short_forward        ; short forwards: taken
        jmp fail
short_forward:
        cmp ecx, 4
        je fail                 ; near forwards (fail is far): not taken
        jb near_forward         ; near forwards over the block: taken
        times 64 int 3          ; never run; a breakpoint would report it
near_forward:
        xor eax, eax
        xor edx, edx
unrolled:
        times 50 add eax, 1     ; 50 copies of a 3-byte instruction
        inc edx
        cmp edx, 2
        jb unrolled             ; near backwards (150 bytes): taken once
        cmp eax, 100
        jne fail
        cmp edx, 2
        ja fail_near_back       ; short forwards: not taken
        jmp branches_done
fail_near_back:
        jmp fail
branches_done:

; --- Check 5: loops. loop decrements ecx and jumps back while it is not 0;
; jecxz jumps when ecx is 0.
        mov dword [check], 5
        mov ecx, 10
        xor eax, eax
sum_loop:
        add eax, ecx            ; 10 + 9 + ... + 1
        loop sum_loop
        cmp eax, 55
        jne fail
        jecxz loop_done         ; ecx is 0 after the loop
        jmp fail
loop_done:

; --- Check 6: pushes balanced by pops leave esp where it was, and the pops
; give back what was pushed, in reverse order.
        mov dword [check], 6
        mov dword [saved_esp], esp
        mov eax, 0x600D
        mov ebx, 0xB0B
        pushad                  ; all eight general registers
        pushfd                  ; the flags
        push ds                 ; a segment register
        push dword 0x12345678   ; an immediate
        push dword [scratch]    ; a dword from memory
        push ax                 ; a word: esp moves by 2 only
        xor eax, eax
        xor ebx, ebx
        pop ax
        cmp ax, 0x600D
        jne fail
        pop dword [scratch2]
        pop ecx
        cmp ecx, 0x12345678
        jne fail
        pop ds
        popfd
        popad
        cmp esp, dword [saved_esp]
        jne fail
        cmp eax, 0x600D         ; popad restored the registers
        jne fail
        cmp ebx, 0xB0B
        jne fail

; --- Check 7: string instructions. esi is the source, edi the destination
; (in es), ecx the count for rep; cld made them count upwards.
        mov dword [check], 7
        mov esi, sample
        mov edi, copy_buffer
        mov ecx, SAMPLE_LENGTH
        rep movsb               ; copy the sample byte by byte
        mov esi, sample
        mov edi, copy_buffer
        mov ecx, SAMPLE_LENGTH
        repe cmpsb              ; compare while equal
        jne fail                ; ZF clear: the copy differs
        mov byte [copy_buffer+5], '#'
        mov esi, sample
        mov edi, copy_buffer
        mov ecx, SAMPLE_LENGTH
        repe cmpsb              ; stops after the 6th byte, which differs
        je fail
        cmp ecx, SAMPLE_LENGTH-6
        jne fail
        mov edi, fill_buffer
        mov eax, 0xA5A5A5A5
        mov ecx, FILL_DWORDS
        rep stosd               ; fill with a pattern, a dword at a time
        cmp dword [fill_guard-4], 0xA5A5A5A5
        jne fail                ; the last dword is filled,
        cmp dword [fill_guard], 0
        jne fail                ; the one after it is not
        mov edi, sample
        mov al, 0
        mov ecx, -1
        repne scasb             ; find the 0 that ends the sample text
        not ecx
        dec ecx                 ; ecx = length without the 0
        cmp ecx, SAMPLE_LENGTH-1
        jne fail

; --- Check 8: memory operands of each size touch exactly their bytes.
        mov dword [check], 8
        mov dword [scratch], 0x11223344
        cmp byte [scratch], 0x44        ; little-endian: low byte first
        jne fail
        cmp word [scratch+2], 0x1122
        jne fail
        add byte [scratch], 0xBC        ; 0x44+0xBC = 0x100: the byte
        jnc fail                        ; wraps to 0 and sets the carry,
        cmp dword [scratch], 0x11223300 ; but the next byte is untouched
        jne fail
        inc word [scratch]
        cmp dword [scratch], 0x11223301
        jne fail
        mov ebx, scratch                ; the same through a register
        mov al, byte [ebx+1]
        cmp al, 0x33
        jne fail
        mov byte [ebx+3], 0x80
        movsx eax, byte [ebx+3]         ; sign-extended: 0xFFFFFF80
        cmp eax, -128
        jne fail
        movzx eax, word [ebx+2]         ; zero-extended: 0x00008022
        cmp eax, 0x8022
        jne fail

; --- Check 9: an interrupt. int 0x30 goes through the IDT gate for vector
; 0x30 to int30_handler, which counts it and returns with iretd.
        mov dword [check], 9
        mov dword [interrupt_count], 0
        mov eax, 0x1234
        int 0x30
        cmp dword [interrupt_count], 1
        jne fail
        cmp eax, 0x1234                 ; the handler kept eax
        jne fail
        cmp dword [interrupted_cs], CODE_SEL    ; what the CPU pushed
        jne fail

; --- Check 10: the task-state segment. The CPU reads esp0 and ss0 from it
; when an interrupt arrives from user mode; tss made a label for each field.
; ltr loads the task register and marks the TSS descriptor busy.
        mov dword [check], 10
        mov dword [kernel_tss.esp0], RING0_STACK
        mov word [kernel_tss.ss0], DATA_SEL
        mov word [kernel_tss.io], TSS_SIZE      ; no I/O permission map
        mov ax, TSS_SEL
        ltr ax
        xor eax, eax
        str ax                          ; read the task register back
        cmp ax, TSS_SEL
        jne fail
        cmp byte [tss_descriptor+5], 0x8B       ; type 11: busy 32-bit TSS
        jne fail
        cmp dword [kernel_tss.esp0], RING0_STACK
        jne fail

; --- Check 11: user mode and back. iretd pops eip, cs, eflags, esp and ss;
; with a privilege-3 code selector that starts user code. The user code's
; int 0x31 makes the CPU switch to the stack in kernel_tss.esp0 and run
; ring3_handler at privilege level 0.
        mov dword [check], 11
        mov dword [saved_esp], esp
        push USER_DATA_SEL              ; ss for user mode
        push USER_STACK                 ; esp for user mode
        push 0x2                        ; eflags: interrupts off, IOPL 0
        push USER_CODE_SEL              ; cs
        push user_code                  ; eip
        iretd
back_in_kernel:
        cmp dword [user_marker], 0x3333 ; the user code ran
        jne fail
        cmp dword [user_cs], USER_CODE_SEL      ; from privilege level 3
        jne fail
        cmp dword [handler_esp], RING0_STACK-20 ; on the TSS's stack, below
        jne fail                        ; the 5 dwords the CPU pushed

; --- Check 12: a segment base and a segment override. fs gets a segment
; whose base is the address of window, so fs:8 is the address window+8.
; "fs:" in the operand puts the override prefix (0x64) before the
; instruction; without it the CPU would use ds, whose base is 0.
        mov dword [check], 12
        mov dword [window+8], 0x5EC0DE
        mov ax, WINDOW_SEL
        mov fs, ax
        mov ebx, 8
        mov eax, dword [fs:ebx]
        cmp eax, 0x5EC0DE
        jne fail
        mov ax, DATA_SEL
        mov fs, ax

        mov esi, text_passed
        call puts
        mov al, EXIT_OK
        out EXIT_PORT, al
        jmp halt

; fail: reports the running check and ends the run.
fail:
        mov esi, text_check
        call puts
        mov eax, dword [check]
        call put_decimal
        mov esi, text_failed
        call puts
fail_exit:
        mov al, EXIT_FAILED
        out EXIT_PORT, al
halt:
        cli
        hlt
        jmp halt

; ---------------------------------------------------------------------------
; Subroutines
; ---------------------------------------------------------------------------

; factorial: eax = n! for the n pushed before the call (n at least 1).
; ebp is the frame pointer: [ebp] the caller's ebp, [ebp+4] the return
; address, [ebp+8] the argument.
factorial:
        push ebp
        mov ebp, esp
        mov eax, dword [ebp+8]
        cmp eax, 1
        jbe factorial_done      ; 1! = 1
        dec eax
        push eax
        call factorial          ; eax = (n-1)!
        mul dword [ebp+8]       ; edx:eax = eax * n
factorial_done:
        pop ebp
        ret 4                   ; return and drop the argument

return_seven:
        mov eax, 7
        ret

; puts: sends the zero-terminated text at esi to COM1.
puts:
        push eax
puts_next:
        lodsb
        cmp al, 0
        je puts_done
        call putc
        jmp puts_next
puts_done:
        pop eax
        ret

; putc: sends al to COM1.
putc:
        push edx
        push eax
        mov dx, COM1_LSR
putc_wait:
        in al, dx
        test al, LSR_THR_EMPTY
        jz putc_wait
        pop eax
        mov dx, COM1
        out dx, al
        pop edx
        ret

; put_decimal: sends eax as a decimal number. div divides edx:eax by its
; operand; the remainders, last digit first, are pushed and then sent in
; the right order.
put_decimal:
        push ebx
        push ecx
        push edx
        mov ebx, 10
        xor ecx, ecx
decimal_divide:
        xor edx, edx
        div ebx                 ; eax = quotient, edx = next digit
        push edx
        inc ecx
        cmp eax, 0
        jne decimal_divide
decimal_send:
        pop eax
        add al, '0'
        call putc
        loop decimal_send
        pop edx
        pop ecx
        pop ebx
        ret

; ---------------------------------------------------------------------------
; Interrupt handlers
; ---------------------------------------------------------------------------

; int30_handler: the CPU pushed eflags, cs and eip (no privilege change).
int30_handler:
        push ebp
        mov ebp, esp
        push eax
        inc dword [interrupt_count]
        mov eax, dword [ebp+8]          ; the pushed cs
        mov dword [interrupted_cs], eax
        pop eax
        pop ebp
        iretd

; ring3_handler: int 0x31 from user mode. The CPU switched to ss0:esp0 of
; the TSS and pushed ss, esp, eflags, cs and eip of the user code. The
; handler notes what it saw and resumes the kernel on its own stack, where
; check 11 left it, instead of returning to user mode.
ring3_handler:
        mov dword [handler_esp], esp
        mov ebp, esp
        mov eax, dword [ebp+4]          ; the user code's cs
        mov dword [user_cs], eax
        mov ax, DATA_SEL
        mov ds, ax
        mov es, ax
        mov esp, dword [saved_esp]
        jmp back_in_kernel

; unexpected_interrupt: every other vector, among them the CPU's
; exceptions (a general protection fault, an invalid opcode, ...).
unexpected_interrupt:
        mov ax, DATA_SEL
        mov ds, ax
        mov esi, text_unexpected
        call puts
        mov eax, dword [check]
        call put_decimal
        mov esi, text_newline
        call puts
        jmp fail_exit

; user_code: runs at privilege level 3. It may not use in, out, cli or
; hlt; it marks that it ran and calls the kernel through int 0x31.
user_code:
        mov ax, USER_DATA_SEL
        mov ds, ax
        mov dword [user_marker], 0x3333
        int 0x31
        jmp user_code           ; not reached: the handler does not return

; ---------------------------------------------------------------------------
; Tables and data
; ---------------------------------------------------------------------------

; The IDT: one 8-byte gate per vector, built with desc entry, selector,
; flags. D_INT makes a 32-bit interrupt gate (it also turns interrupts off
; while the handler runs). D_DPL3 lets user code raise vector 0x31 with int.
idt:
        times 0x30 desc unexpected_interrupt, CODE_SEL, D_INT   ; 0x00-0x2F
        desc int30_handler, CODE_SEL, D_INT                     ; 0x30
        desc ring3_handler, CODE_SEL, D_INT+D_DPL3              ; 0x31
idt_end:
idt_pointer:
        dw idt_end-idt-1
        dd idt

; The task-state segment: tss reserves its 104 bytes and defines
; kernel_tss.esp0, kernel_tss.ss0 and a label for every other field.
TSS_SIZE        equ 104
kernel_tss tss

check:          dd 0
saved_esp:      dd 0
scratch:        dd 0
scratch2:       dd 0
interrupt_count: dd 0
interrupted_cs: dd 0
handler_esp:    dd 0
user_cs:        dd 0
user_marker:    dd 0

sample:         db 'vesk runs in protected mode', 0
SAMPLE_LENGTH   equ $-sample
copy_buffer:    times SAMPLE_LENGTH db 0
FILL_DWORDS     equ 16
fill_buffer:    times FILL_DWORDS dd 0
fill_guard:     dd 0
WINDOW_SIZE     equ 16
window:         times WINDOW_SIZE db 0

text_protected: db 'pmode: protected mode', 13, 10, 0
text_passed:    db 'pmode: all 12 checks passed', 13, 10, 0
text_unexpected: db 'pmode: unexpected interrupt in check ', 0
text_newline:   db 13, 10, 0

kernel_trailer: dd KERNEL_MAGIC         ; checked by the boot sector
kernel_end:

; Pad the image to whole sectors; the boot sector loads this many.
KERNEL_SECTORS  equ (kernel_end-kernel_start+SECTOR_SIZE-1)/SECTOR_SIZE
        times KERNEL_SECTORS*SECTOR_SIZE-(kernel_end-kernel_start) db 0
