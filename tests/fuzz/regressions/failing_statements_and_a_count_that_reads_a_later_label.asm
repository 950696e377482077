start mov ax,rep
rt mov ax,rep
dd suart
pus
times l nop
L:
