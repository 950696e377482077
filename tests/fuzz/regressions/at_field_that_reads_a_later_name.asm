[ORG 0]
struc pt
.x: resw 1
.y: resw 1
endstruc
p: istruc pt
at pt-x, dw 1
at pt.y, dw 2
iend
dw p
