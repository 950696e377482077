struc S
dw
.f: resw 2
endstruc
absolute 0x100
dt
section .text
mov ax, [bx+S.f]
