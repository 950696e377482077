%macro g 0+
db %1
db %2
%endmacro
g 1, 2, 3
