%rmacro down 1
down %1(%1
%endmacro
down x
