times 0x7fffffff times 1 db 0
