; layout.asm - a boot disk with a directory of files, laid out sector by
; sector with %include, equ constants and times padding.
;
; Build:  vesk examples/layout.asm         (writes examples/layout.bin)
; Run:    qemu-system-i386 -display none -serial stdio -no-reboot
;           -device isa-debug-exit,iobase=0xf4,iosize=0x04
;           -drive file=examples/layout.bin,format=raw,if=floppy
;
; The image is a tiny file system:
;
;   sector 0     boot sector: loads the rest of the disk, and holds the
;                serial routines of include/serial16.inc
;   sector 1     stage 2: the checks (the boot sector has no room for them)
;   sector 2     directory: a header and one 16-byte entry per file
;   sector 3..   the files, each starting on a sector of its own
;
; The boot sector loads the sectors after it. Stage 2 looks files up by name
; in the directory, prints the text file and adds up the numbers of another.
; Every position and size in the directory is computed by the assembler
; from labels, so adding text to a file moves the files after it and the
; directory follows by itself. Output goes to COM1; the last line is
; "layout: all 5 checks passed" or "layout: check N failed".
;
; %include assembles another file at its place. Its name is looked up from
; the current directory first, then beside the including file. (A comment
; after the file name would become part of the name: keep it on its own
; line.)

; The PC's numbers (equ constants only, so no bytes yet):
%include "include/pc.inc"

; Layout of a directory entry: offsets of its fields.
ENTRY_NAME      equ 0           ; 8 characters, padded with blanks
ENTRY_SECTOR    equ 8           ; word: first sector of the file
ENTRY_LENGTH    equ 10          ; word: length of the file in bytes
ENTRY_SIZE      equ 16          ; the rest of the entry is reserved
NAME_SIZE       equ 8

; Where sector 2 is loaded. There is no operator precedence: written as
; BOOT_ADDRESS+SECTOR_SIZE*2 it would mean (BOOT_ADDRESS+SECTOR_SIZE)*2.
DIRECTORY       equ SECTOR_SIZE*2+BOOT_ADDRESS
DIR_MAGIC       equ 0x52494456  ; 'V','D','I','R' read as one dword
DIR_COUNT       equ 4           ; offset of the word holding the count
DIR_ENTRIES     equ 16          ; offset of the first entry

; The expected sum of the NUMBERS file: 1*1 + 2*2 + ... + 10*10.
NUMBERS_SUM     equ 385

[ORG BOOT_ADDRESS]
[BITS 16]

; ===========================================================================
; Sector 0: the boot sector
; ===========================================================================

boot:
        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, BOOT_ADDRESS
        sti
        cld
        call serial_init

        ; Load the rest of the image right behind the boot sector, so the
        ; whole disk lies in memory as it lies in this file.
        mov ah, DISK_READ
        mov al, IMAGE_SECTORS-1
        mov ch, 0               ; cylinder 0
        mov dh, 0               ; head 0
        mov cl, 2               ; from sector 2 (the BIOS counts from 1)
        mov bx, stage2          ; to es:bx = 0:0x7e00
        int BIOS_DISK           ; dl: the drive the BIOS booted from
        jnc stage2              ; carry clear: loaded; go on in sector 1
        mov si, text_disk_error
        call puts
        jmp failed

; failed: reports the number of the running check (0: none yet) and ends.
failed:
        mov si, text_check
        call puts
        xor ax, ax
        mov al, byte [check]
        call put_decimal
        mov si, text_failed
        call puts
        mov al, EXIT_FAILED
finish:
        out EXIT_PORT, al
halt:
        cli
        hlt
        jmp halt

; The serial routines: serial_init, putc, puts, putsn, put_decimal.
%include "include/serial16.inc"

text_check:     db 'layout: check ', 0
text_failed:    db ' failed', 13, 10, 0
text_disk_error: db 'layout: disk read failed', 13, 10, 0
check:          db 0

; Fill the rest of the sector: times repeats a statement; $ is the address
; of this line and $$ that of the first byte of the output.
        times SECTOR_SIZE-2-($-$$) db 0
        dw BOOT_SIGNATURE

; ===========================================================================
; Sector 1: stage 2, the checks. The boot sector has no room for them: it
; holds 510 bytes of code and data at most.
; ===========================================================================

stage2:
        ; Check 1: the directory sector is where DIRECTORY says and holds
        ; FILE_COUNT entries; the byte at the very end of the image is
        ; there too.
        mov byte [check], 1
        cmp dword [DIRECTORY], DIR_MAGIC
        jne failed
        cmp word [DIRECTORY+DIR_COUNT], FILE_COUNT
        jne failed
        mov bx, image_end-1
        cmp byte [bx], IMAGE_LAST_BYTE
        jne failed
        mov si, text_files
        call puts
        mov ax, word [DIRECTORY+DIR_COUNT]
        call put_decimal
        call newline

        ; Check 2: the file GREETING is in the directory.
        mov byte [check], 2
        mov si, name_greeting
        call find_file          ; bx = its entry
        jc failed

        ; Check 3: it is as long as the directory says, ends with a line
        ; feed, and starts at the beginning of a sector. Then print it.
        mov byte [check], 3
        call file_address       ; si = its first byte, cx = its length
        cmp cx, GREETING_LENGTH
        jne failed
        mov di, si
        add di, cx
        cmp byte [di-1], 10
        jne failed
        test si, SECTOR_SIZE-1  ; a sector boundary has the low 9 bits 0
        jnz failed
        call putsn

        ; Check 4: NUMBERS holds words; add them up. [bx+si] addresses
        ; with a base and an index register: bx the file, si the offset.
        mov byte [check], 4
        mov si, name_numbers
        call find_file
        jc failed
        call file_address
        mov bx, si
        shr cx, 1               ; length in bytes / 2 = number of words
        xor si, si
        xor ax, ax
add_next:
        add ax, word [bx+si]
        add si, 2
        loop add_next
        cmp ax, NUMBERS_SUM
        jne failed
        mov si, text_sum
        call puts
        call put_decimal
        call newline

        ; Check 5: a name that is not in the directory is not found.
        mov byte [check], 5
        mov si, name_missing
        call find_file
        jnc failed

        mov si, text_passed
        call puts
        mov al, EXIT_OK
        jmp finish

; find_file: looks up the 8-character name at ds:si. Returns carry clear
; and bx = the directory entry, or carry set when there is none.
find_file:
        push cx
        push dx
        push di
        mov bx, DIRECTORY+DIR_ENTRIES
        mov dx, word [DIRECTORY+DIR_COUNT]
find_next:
        cmp dx, 0
        je find_missing
        push si
        mov di, bx              ; repe cmpsb compares ds:si with es:di
        mov cx, NAME_SIZE
        repe cmpsb              ; while equal, at most 8 bytes
        pop si
        je find_found           ; all 8 equal: this is the entry
        add bx, ENTRY_SIZE
        dec dx
        jmp find_next
find_missing:
        stc
        jmp find_done
find_found:
        clc
find_done:
        pop di
        pop dx
        pop cx
        ret

; file_address: for the entry at bx, si = address of the file's first byte
; (the image is loaded at BOOT_ADDRESS, so sector n is at BOOT_ADDRESS plus
; n * SECTOR_SIZE) and cx = its length.
file_address:
        push ax
        push dx
        mov ax, word [bx+ENTRY_SECTOR]
        mov dx, SECTOR_SIZE
        mul dx                  ; dx:ax = ax * dx
        add ax, BOOT_ADDRESS
        mov si, ax
        mov cx, word [bx+ENTRY_LENGTH]
        pop dx
        pop ax
        ret

newline:
        push si
        mov si, text_newline
        call puts
        pop si
        ret

name_greeting:  db 'GREETING'
name_numbers:   db 'NUMBERS '   ; names are padded to 8 with blanks
name_missing:   db 'MISSING '
text_files:     db 'layout: files in the directory: ', 0
text_sum:       db 'layout: sum of NUMBERS: ', 0
text_passed:    db 'layout: all 5 checks passed'
text_newline:   db 13, 10, 0

; Pad stage 2 to a whole sector. With left-to-right evaluation the count
; reads: round the offset up to whole sectors, then subtract the offset.
        times ($-$$+SECTOR_SIZE-1)/SECTOR_SIZE*SECTOR_SIZE-($-$$) db 0

; ===========================================================================
; Sector 2: the directory
; ===========================================================================

dir_sector:
        dd DIR_MAGIC
        dw FILE_COUNT
        times DIR_ENTRIES-($-dir_sector) db 0    ; header padded to 16 bytes

; One entry per file. The blanks that pad a name, and the zeros that pad
; an entry, are counted by times from the distance to the entry's start.
; The first sector of a file is its distance from $$ in whole sectors.
entry_greeting:
        db 'GREETING'
        dw (greeting_file-$$)/SECTOR_SIZE
        dw GREETING_LENGTH
        times ENTRY_SIZE-($-entry_greeting) db 0
entry_numbers:
        db 'NUMBERS'
        times NAME_SIZE-($-entry_numbers) db ' '
        dw (numbers_file-$$)/SECTOR_SIZE
        dw numbers_end-numbers_file
        times ENTRY_SIZE-($-entry_numbers) db 0
entry_readme:
        db 'README'
        times NAME_SIZE-($-entry_readme) db ' '
        dw (readme_file-$$)/SECTOR_SIZE
        dw readme_end-readme_file
        times ENTRY_SIZE-($-entry_readme) db 0
entry_empty:
        db 'EMPTY'
        times NAME_SIZE-($-entry_empty) db ' '
        dw (empty_file-$$)/SECTOR_SIZE
        dw 0
        times ENTRY_SIZE-($-entry_empty) db 0
dir_sector_end:
FILE_COUNT      equ (dir_sector_end-dir_sector-DIR_ENTRIES)/ENTRY_SIZE

; Pad to the next sector boundary, as after stage 2.
        times ($-$$+SECTOR_SIZE-1)/SECTOR_SIZE*SECTOR_SIZE-($-$$) db 0

; ===========================================================================
; Sectors 3 and on: the files
; ===========================================================================

greeting_file:
        db 'Hello from a file on a vesk disk', 13, 10
greeting_end:
GREETING_LENGTH equ greeting_end-greeting_file
        times ($-$$+SECTOR_SIZE-1)/SECTOR_SIZE*SECTOR_SIZE-($-$$) db 0

numbers_file:
        dw 1, 4, 9, 16, 25, 36, 49, 64, 81, 100
numbers_end:
        times ($-$$+SECTOR_SIZE-1)/SECTOR_SIZE*SECTOR_SIZE-($-$$) db 0

; A file of more than one sector: 600 bytes of text.
readme_file:
        times 10 db 'This disk was laid out by vesk: equ, times, include. ', 13, 10
        times 600-($-readme_file) db '.'
readme_end:
        times ($-$$+SECTOR_SIZE-1)/SECTOR_SIZE*SECTOR_SIZE-($-$$) db 0

; An empty file takes no sector; its entry points at where it would start.
empty_file:

; The last byte of the image, checked after loading. The sector count
; below includes it.
IMAGE_LAST_BYTE equ 0xee
        times SECTOR_SIZE-1 db 0
        db IMAGE_LAST_BYTE
image_end:
IMAGE_SECTORS   equ (image_end-$$)/SECTOR_SIZE
