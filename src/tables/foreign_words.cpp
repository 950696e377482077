// Words that start a statement in x86 code written for other assemblers but
// that these tables do not assemble: a line that starts with one is an error
// naming it, never a label standing alone.
#include <string>
#include <unordered_set>

#include "driver/text.h"
#include "tables/instruction_tables.h"

namespace vesk {

namespace {

// The mnemonics of the x86 instruction set, every extension included (the
// tables' own come first in a lookup, so listing them here is harmless).
constexpr std::string_view kMnemonics =
    "aaa aad aam aas adc adcx add addpd addps addsd addss addsubpd addsubps adox aesdec aesdeclast aesenc aesenclast "
    "aesimc aeskeygenassist and andn andnpd andnps andpd andps arpl bextr blcfill blci blcic blcmsk blcs blendpd "
    "blendps blendvpd blendvps blsfill blsi blsic blsmsk blsr bound bsf bsr bswap bt btc btr bts bzhi call cbw cdq "
    "cdqe clac clc cld clflush clflushopt clgi cli clts clwb cmc cmova cmovae cmovb cmovbe cmovc cmove cmovg cmovge "
    "cmovl cmovle cmovna cmovnae cmovnb cmovnbe cmovnc cmovne cmovng cmovnge cmovnl cmovnle cmovno cmovnp cmovns "
    "cmovnz cmovo cmovp cmovpe cmovpo cmovs cmovz cmp cmpeqpd cmpeqps cmpeqsd cmpeqss cmplepd cmpleps cmplesd cmpless "
    "cmpltpd cmpltps cmpltsd cmpltss cmpneqpd cmpneqps cmpneqsd cmpneqss cmpnlepd cmpnleps cmpnlesd cmpnless cmpnltpd "
    "cmpnltps cmpnltsd cmpnltss cmpordpd cmpordps cmpordsd cmpordss cmppd cmpps cmpsb cmpsd cmpsq cmpss cmpsw "
    "cmpunordpd cmpunordps cmpunordsd cmpunordss cmpxchg cmpxchg16b cmpxchg8b comisd comiss cpuid cqo crc32 cvtdq2pd "
    "cvtdq2ps cvtpd2dq cvtpd2pi cvtpd2ps cvtpi2pd cvtpi2ps cvtps2dq cvtps2pd cvtps2pi cvtsd2si cvtsd2ss cvtsi2sd "
    "cvtsi2ss cvtss2sd cvtss2si cvttpd2dq cvttpd2pi cvttps2dq cvttps2pi cvttsd2si cvttss2si cwd cwde daa das dec div "
    "divpd divps divsd divss dppd dpps emms encls enclu endbr32 endbr64 enter extractps extrq f2xm1 fabs fadd faddp "
    "fbld fbstp fchs fcmovb fcmovbe fcmove fcmovnb fcmovnbe fcmovne fcmovnu fcmovu fcom fcomi fcomip fcomp fcompp "
    "fcos fdecstp fdisi fdiv fdivp fdivr fdivrp femms feni ffree ffreep fiadd ficom ficomp fidiv fidivr fild fimul "
    "fincstp fist fistp fisttp fisub fisubr fld fld1 fldcw fldenv fldl2e fldl2t fldlg2 fldln2 fldpi fldz fmul fmulp "
    "fnclex fndisi fneni fninit fnop fnsave fnsetpm fnstcw fnstenv fnstsw fpatan fprem fprem1 fptan frndint frstor "
    "frstpm fscale fsetpm fsin fsincos fsqrt fst fstp fstpnce fsub fsubp fsubr fsubrp ftst fucom fucomi fucomip "
    "fucomp fucompp fxam fxch fxrstor fxrstor64 fxsave fxsave64 fxtract fyl2x fyl2xp1 getsec haddpd haddps hint_nop0 "
    "hlt hsubpd hsubps icebp idiv imul in inc insb insd insertps insertq insw int int01 int03 int1 int3 into invd "
    "invept invlpg invlpga invpcid invvpid iret iretd iretq ja jae jb jbe jcxz je jecxz jg jge jl jle jmp jmpe jne "
    "jno jnp jns jo jp jrcxz js kandb kandd kandnb kandnd kandnq kandnw kandq kandw kmovb kmovd kmovq kmovw knotb "
    "knotd knotq knotw korb kord korq kortestb kortestd kortestq kortestw korw kshiftlb kshiftld kshiftlq kshiftlw "
    "kshiftrb kshiftrd kshiftrq kshiftrw kunpckbw kxnorb kxnord kxnorq kxnorw kxorb kxord kxorq kxorw lahf lar lcall "
    "lddqu ldmxcsr lds lea leave les lfence lfs lgdt lgs lidt ljmp lldt lmsw loadall loadall286 lodsb lodsd lodsq "
    "lodsw loop loope loopne lsl lss ltr lzcnt maskmovdqu maskmovq maxpd maxps maxsd maxss mfence minpd minps minsd "
    "minss monitor montmul mov movabs movapd movaps movbe movd movddup movdq2q movdqa movdqu movhlps movhpd movhps "
    "movlhps movlpd movlps movmskpd movmskps movntdq movntdqa movnti movntpd movntps movntq movntsd movntss movq "
    "movq2dq movsb movsd movshdup movsldup movsq movss movsw movsx movsxd movupd movups movzx mpsadbw mul mulpd mulps "
    "mulsd mulss mulx mwait neg nop not or orpd orps out outsb outsd outsw pabsb pabsd pabsw packssdw packsswb "
    "packusdw packuswb paddb paddd paddq paddsb paddsw paddusb paddusw paddw palignr pand pandn pause pavgb pavgusb "
    "pavgw pblendvb pblendw pclmulqdq pcmpeqb pcmpeqd pcmpeqq pcmpeqw pcmpestri pcmpestrm pcmpgtb pcmpgtd pcmpgtq "
    "pcmpgtw pcmpistri pcmpistrm pcommit pdep pext pextrb pextrd pextrq pextrw pf2id pf2iw pfacc pfadd pfcmpeq "
    "pfcmpge pfcmpgt pfmax pfmin pfmul pfnacc pfpnacc pfrcp pfrcpit1 pfrcpit2 pfrsqit1 pfrsqrt pfsub pfsubr phaddd "
    "phaddsw phaddw phminposuw phsubd phsubsw phsubw pi2fd pi2fw pinsrb pinsrd pinsrq pinsrw pmaddubsw pmaddwd pmaxsb "
    "pmaxsd pmaxsw pmaxub pmaxud pmaxuw pminsb pminsd pminsw pminub pminud pminuw pmovmskb pmovsxbd pmovsxbq pmovsxbw "
    "pmovsxdq pmovsxwd pmovsxwq pmovzxbd pmovzxbq pmovzxbw pmovzxdq pmovzxwd pmovzxwq pmuldq pmulhrsw pmulhrw pmulhuw "
    "pmulhw pmulld pmullw pmuludq pop popal popaw popcnt popf popfd popfq por prefetch prefetchnta prefetcht0 "
    "prefetcht1 prefetcht2 prefetchw prefetchwt1 psadbw pshufb pshufd pshufhw pshuflw pshufw psignb psignd psignw "
    "pslld pslldq psllq psllw psrad psraw psrld psrldq psrlq psrlw psubb psubd psubq psubsb psubsw psubusb psubusw "
    "psubw pswapd ptest punpckhbw punpckhdq punpckhqdq punpckhwd punpcklbw punpckldq punpcklqdq punpcklwd push pushal "
    "pushaw pushf pushfd pushfq pxor rcl rcpps rcpss rcr rdfsbase rdgsbase rdmsr rdpmc rdrand rdseed rdshr rdtsc "
    "rdtscp ret retd retf retfd retfq retfw retnd retnw retw rol ror rorx roundpd roundps roundsd roundss rsdc rsldt "
    "rsm rsqrtps rsqrtss rsts sahf sal salc sar sarx sbb scasb scasd scasq scasw seta setae setalc setb setbe sete "
    "setg setge setl setle setne setno setnp setns seto setp sets sfence sgdt sha1msg1 sha1msg2 sha1nexte sha1rnds4 "
    "sha256msg1 sha256msg2 sha256rnds2 shl shld shlx shr shrd shrx shufpd shufps sidt skinit sldt smint smintold smsw "
    "sqrtpd sqrtps sqrtsd sqrtss stac stc std stgi sti stmxcsr stosb stosd stosq stosw str sub subpd subps subsd "
    "subss svdc svldt svts swapgs syscall sysenter sysexit sysret t1mskc test tzcnt tzmsk ucomisd ucomiss ud0 ud1 ud2 "
    "ud2a ud2b unpckhpd unpckhps unpcklpd unpcklps vaddpd vaddps vaddsd vaddss vaddsubpd vaddsubps vaesdec "
    "vaesdeclast vaesenc vaesenclast vaesimc vaeskeygenassist valignd valignq vandnpd vandnps vandpd vandps vblendmpd "
    "vblendmps vblendpd vblendps vblendvpd vblendvps vbroadcastf128 vbroadcasti32x4 vbroadcasti64x4 vbroadcastsd "
    "vbroadcastss vcmpeq_ospd vcmpeq_osps vcmpeq_ossd vcmpeq_osss vcmpeq_uqpd vcmpeq_uqps vcmpeq_uqsd vcmpeq_uqss "
    "vcmpeq_uspd vcmpeq_usps vcmpeq_ussd vcmpeq_usss vcmpeqpd vcmpeqps vcmpeqsd vcmpeqss vcmpfalse_ospd "
    "vcmpfalse_osps vcmpfalse_ossd vcmpfalse_osss vcmpfalsepd vcmpfalseps vcmpfalsesd vcmpfalsess vcmpge_oqpd "
    "vcmpge_oqps vcmpge_oqsd vcmpge_oqss vcmpgepd vcmpgeps vcmpgesd vcmpgess vcmpgt_oqpd vcmpgt_oqps vcmpgt_oqsd "
    "vcmpgt_oqss vcmpgtpd vcmpgtps vcmpgtsd vcmpgtss vcmple_oqpd vcmple_oqps vcmple_oqsd vcmple_oqss vcmplepd "
    "vcmpleps vcmplesd vcmpless vcmplt_oqpd vcmplt_oqps vcmplt_oqsd vcmplt_oqss vcmpltpd vcmpltps vcmpltsd vcmpltss "
    "vcmpneq_oqpd vcmpneq_oqps vcmpneq_oqsd vcmpneq_oqss vcmpneq_ospd vcmpneq_osps vcmpneq_ossd vcmpneq_osss "
    "vcmpneq_uspd vcmpneq_usps vcmpneq_ussd vcmpneq_usss vcmpneqpd vcmpneqps vcmpneqsd vcmpneqss vcmpnge_uqpd "
    "vcmpnge_uqps vcmpnge_uqsd vcmpnge_uqss vcmpngepd vcmpngeps vcmpngesd vcmpngess vcmpngt_uqpd vcmpngt_uqps "
    "vcmpngt_uqsd vcmpngt_uqss vcmpngtpd vcmpngtps vcmpngtsd vcmpngtss vcmpnle_uqpd vcmpnle_uqps vcmpnle_uqsd "
    "vcmpnle_uqss vcmpnlepd vcmpnleps vcmpnlesd vcmpnless vcmpnlt_uqpd vcmpnlt_uqps vcmpnlt_uqsd vcmpnlt_uqss "
    "vcmpnltpd vcmpnltps vcmpnltsd vcmpnltss vcmpord_spd vcmpord_sps vcmpord_ssd vcmpord_sss vcmpordpd vcmpordps "
    "vcmpordsd vcmpordss vcmppd vcmpps vcmpsd vcmpss vcmptrue_uspd vcmptrue_usps vcmptrue_ussd vcmptrue_usss "
    "vcmptruepd vcmptrueps vcmptruesd vcmptruess vcmpunord_spd vcmpunord_sps vcmpunord_ssd vcmpunord_sss vcmpunordpd "
    "vcmpunordps vcmpunordsd vcmpunordss vcomisd vcomiss vcompresspd vcompressps vcvtdq2pd vcvtdq2ps vcvtpd2dq "
    "vcvtpd2dqx vcvtpd2ps vcvtpd2psx vcvtpd2udq vcvtph2ps vcvtps2dq vcvtps2pd vcvtps2ph vcvtps2udq vcvtsd2si "
    "vcvtsd2ss vcvtsd2usi vcvtsi2sd vcvtsi2ss vcvtss2sd vcvtss2si vcvtss2usi vcvttpd2dq vcvttpd2dqx vcvttpd2udq "
    "vcvttps2dq vcvttps2udq vcvttsd2si vcvttsd2usi vcvttss2si vcvttss2usi vcvtudq2pd vcvtudq2ps vcvtusi2sd vcvtusi2ss "
    "vdivpd vdivps vdivsd vdivss vdppd vdpps verr verw vexp2pd vexp2ps vexpandpd vexpandps vextractf128 vextractf32x4 "
    "vextractf64x4 vextracti128 vextracti32x4 vextracti64x4 vextractps vfmadd132pd vfmadd132ps vfmadd132sd "
    "vfmadd132ss vfmadd213pd vfmadd213ps vfmadd213sd vfmadd213ss vfmadd231pd vfmadd231ps vfmadd231sd vfmadd231ss "
    "vfmaddpd vfmaddps vfmaddsd vfmaddss vfmaddsub132pd vfmaddsub132ps vfmaddsub213pd vfmaddsub213ps vfmaddsub231pd "
    "vfmaddsub231ps vfmaddsubpd vfmaddsubps vfmsub132pd vfmsub132ps vfmsub132sd vfmsub132ss vfmsub213pd vfmsub213ps "
    "vfmsub213sd vfmsub213ss vfmsub231pd vfmsub231ps vfmsub231sd vfmsub231ss vfmsubadd132pd vfmsubadd132ps "
    "vfmsubadd213pd vfmsubadd213ps vfmsubadd231pd vfmsubadd231ps vfmsubaddpd vfmsubaddps vfmsubpd vfmsubps vfmsubsd "
    "vfmsubss vfnmadd132pd vfnmadd132ps vfnmadd132sd vfnmadd132ss vfnmadd213pd vfnmadd213ps vfnmadd213sd vfnmadd213ss "
    "vfnmadd231pd vfnmadd231ps vfnmadd231sd vfnmadd231ss vfnmaddpd vfnmaddps vfnmaddsd vfnmaddss vfnmsub132pd "
    "vfnmsub132ps vfnmsub132sd vfnmsub132ss vfnmsub213pd vfnmsub213ps vfnmsub213sd vfnmsub213ss vfnmsub231pd "
    "vfnmsub231ps vfnmsub231sd vfnmsub231ss vfnmsubpd vfnmsubps vfnmsubsd vfnmsubss vfrczpd vfrczps vfrczsd vfrczss "
    "vgatherdpd vgatherdps vgatherpf0dpd vgatherpf0dps vgatherpf0qpd vgatherpf0qps vgatherpf1dpd vgatherpf1dps "
    "vgatherpf1qpd vgatherpf1qps vgatherqpd vgatherqps vhaddpd vhaddps vhsubpd vhsubps vinsertf128 vinsertf32x4 "
    "vinsertf32x8 vinsertf64x2 vinsertf64x4 vinserti128 vinserti32x4 vinserti32x8 vinserti64x2 vinserti64x4 vinsertps "
    "vlddqu vldmxcsr vmaskmovdqu vmaskmovpd vmaskmovps vmaxpd vmaxps vmaxsd vmaxss vmcall vmclear vmfunc vminpd "
    "vminps vminsd vminss vmlaunch vmload vmmcall vmovapd vmovaps vmovd vmovddup vmovdqa vmovdqa32 vmovdqa64 vmovdqu "
    "vmovdqu16 vmovdqu32 vmovdqu64 vmovdqu8 vmovhlps vmovhpd vmovhps vmovlhps vmovlpd vmovlps vmovmskpd vmovmskps "
    "vmovntdq vmovntdqa vmovntpd vmovntps vmovq vmovsd vmovshdup vmovsldup vmovss vmovupd vmovups vmpsadbw vmptrld "
    "vmptrst vmread vmresume vmrun vmsave vmulpd vmulps vmulsd vmulss vmwrite vmxoff vmxon vorpd vorps vpabsb vpabsd "
    "vpabsq vpabsw vpackssdw vpacksswb vpackusdw vpackuswb vpaddb vpaddd vpaddq vpaddsb vpaddsw vpaddusb vpaddusw "
    "vpaddw vpalignr vpand vpandd vpandn vpandnd vpandnq vpandq vpavgb vpavgw vpblendd vpblendmb vpblendmd vpblendmq "
    "vpblendmw vpblendvb vpblendw vpbroadcastb vpbroadcastd vpbroadcastmb2q vpbroadcastmw2d vpbroadcastq vpbroadcastw "
    "vpclmulqdq vpcmov vpcmpb vpcmpd vpcmpeqb vpcmpeqd vpcmpeqq vpcmpeqw vpcmpestri vpcmpestrm vpcmpgtb vpcmpgtd "
    "vpcmpgtq vpcmpgtw vpcmpistri vpcmpistrm vpcmpq vpcmpub vpcmpud vpcmpuq vpcmpuw vpcmpw vpcomb vpcomd vpcompressd "
    "vpcompressq vpcomq vpcomub vpcomud vpcomuq vpcomuw vpcomw vpconflictd vpconflictq vperm2f128 vperm2i128 vpermd "
    "vpermi2d vpermi2pd vpermi2ps vpermi2q vpermil2pd vpermil2ps vpermilpd vpermilps vpermpd vpermps vpermq vpermt2d "
    "vpermt2pd vpermt2ps vpermt2q vpexpandd vpexpandq vpextrb vpextrd vpextrq vpextrw vpgatherdd vpgatherdq "
    "vpgatherqd vpgatherqq vphaddbd vphaddbq vphaddbw vphaddd vphadddq vphaddsw vphaddubd vphaddubq vphaddubw "
    "vphaddudq vphadduwd vphadduwq vphaddw vphaddwd vphaddwq vphminposuw vphsubbw vphsubd vphsubdq vphsubsw vphsubw "
    "vphsubwd vpinsrb vpinsrd vpinsrq vpinsrw vplzcntd vplzcntq vpmacsdd vpmacsdqh vpmacsdql vpmacssdd vpmacssdqh "
    "vpmacssdql vpmacsswd vpmacssww vpmacswd vpmacsww vpmadcsswd vpmadcswd vpmaddubsw vpmaddwd vpmaskmovd vpmaskmovq "
    "vpmaxsb vpmaxsd vpmaxsq vpmaxsw vpmaxub vpmaxud vpmaxuq vpmaxuw vpminsb vpminsd vpminsq vpminsw vpminub vpminud "
    "vpminuq vpminuw vpmovdb vpmovdw vpmovm2b vpmovm2d vpmovm2q vpmovm2w vpmovmskb vpmovqb vpmovqd vpmovqw vpmovsdb "
    "vpmovsdw vpmovsqb vpmovsqd vpmovsqw vpmovsxbd vpmovsxbq vpmovsxbw vpmovsxdq vpmovsxwd vpmovsxwq vpmovusdb "
    "vpmovusdw vpmovusqb vpmovusqd vpmovusqw vpmovzxbd vpmovzxbq vpmovzxbw vpmovzxdq vpmovzxwd vpmovzxwq vpmuldq "
    "vpmulhrsw vpmulhuw vpmulhw vpmulld vpmullq vpmullw vpmuludq vpor vpord vporq vpperm vprotb vprotd vprotq vprotw "
    "vpsadbw vpscatterdd vpscatterdq vpscatterqd vpscatterqq vpshab vpshad vpshaq vpshaw vpshlb vpshld vpshlq vpshlw "
    "vpshufb vpshufd vpshufhw vpshuflw vpsignb vpsignd vpsignw vpslld vpslldq vpsllq vpsllvd vpsllvq vpsllw vpsrad "
    "vpsraq vpsravd vpsravq vpsraw vpsrld vpsrldq vpsrlq vpsrlvd vpsrlvq vpsrlw vpsubb vpsubd vpsubq vpsubsb vpsubsw "
    "vpsubusb vpsubusw vpsubw vptest vptestmd vptestmq vptestnmd vptestnmq vpunpckhbw vpunpckhdq vpunpckhqdq "
    "vpunpckhwd vpunpcklbw vpunpckldq vpunpcklqdq vpunpcklwd vpxor vpxord vpxorq vrcp14pd vrcp14ps vrcp14sd vrcp14ss "
    "vrcp28pd vrcp28ps vrcp28sd vrcp28ss vrcpps vrcpss vrndscalepd vrndscaleps vrndscalesd vrndscaless vroundpd "
    "vroundps vroundsd vroundss vrsqrt14pd vrsqrt14ps vrsqrt14sd vrsqrt14ss vrsqrt28pd vrsqrt28ps vrsqrt28sd "
    "vrsqrt28ss vrsqrtps vrsqrtss vscatterdpd vscatterdps vscatterpf0dpd vscatterpf0dps vscatterpf0qpd vscatterpf0qps "
    "vscatterpf1dpd vscatterpf1dps vscatterpf1qpd vscatterpf1qps vscatterqpd vscatterqps vshufpd vshufps vsqrtpd "
    "vsqrtps vsqrtsd vsqrtss vstmxcsr vsubpd vsubps vsubsd vsubss vtestpd vtestps vucomisd vucomiss vunpckhpd "
    "vunpckhps vunpcklpd vunpcklps vxorpd vxorps vzeroall vzeroupper wait wbinvd wrfsbase wrgsbase wrmsr wrshr xabort "
    "xacquire xadd xbegin xchg xcryptcbc xcryptcfb xcryptctr xcryptecb xcryptofb xend xgetbv xlatb xor xorpd xorps "
    "xrelease xrstor xrstor64 xrstors xrstors64 xsave xsave64 xsavec xsavec64 xsaveopt xsaveopt64 xsaves xsaves64 "
    "xsetbv xsha1 xsha256 xstore xtest "
    ;

// NASM's directives, in every spelling that starts a line.
constexpr std::string_view kDirectives =
    "absolute align alignb at common cpu default dq do dt dy dz endstruc export extern float global group iend "
    "import incbin istruc library map module nolist osabi reso resb resd resq rest resw resy resz section "
    "segment static struc uppercase use16 use32 use64 warning required ";

using WordSet = std::unordered_set<std::string_view>;

// Cuts a list at its spaces and returns the words as a set. The set holds views into the list and
// no text of its own, so the characters behind the list must live as long as the set does. The two
// lists passed here are constants over string literals, which last for the whole program. Passing
// a temporary string would leave the set with dangling views.
WordSet Split(std::string_view list) {
  WordSet set;
  // There is no step in the loop header because the body moves `at` from the start of one word to
  // the start of the next. An empty list never enters the loop and gives an empty set.
  for (size_t at = 0; at < list.size();) {
    // Each word must be followed by a space, the last one too, which is why both lists end in one.
    // Without it `find` would return npos, and npos + 1 wraps to 0, so the scan would start again
    // from the front and never finish. The same space matters where a list is continued on a new
    // source line: adjacent literals are joined with nothing between them, so a missing one would
    // fuse two words into one.
    const size_t end = list.find(' ', at);
    // The second argument is a length, not an end position. In the directives, "absolute" starts
    // at 0 and its space is at 8, so 8 characters are taken; "align" then starts at 9 with its
    // space at 14, which gives 5. A word listed twice is kept once, and two spaces in a row would
    // add an empty word, which the lookup below never asks for.
    set.insert(list.substr(at, end - at));
    // Steps over the space. After the last word its space is the final character, so `at` becomes
    // exactly `list.size()` and the loop ends.
    at = end + 1;
  }
  return set;
}

}  // namespace

// Tells whether a word is in one of the two lists, whatever the case of its letters, and which
// kind of word it is. The match is on the whole word: "use16" is found, "use1" is not. The answer
// says nothing about what the instruction tables hold. "mov" gives kInstruction although they have
// rows for it, and "loopz" gives kNone although they have rows for that too, because it is not
// listed here. A caller therefore has to try the tables first and come here only with a word they
// did not take.
ForeignWord FindForeignWord(std::string_view word) {
  // Both sets are built once, on the first call, and only read after that; the language makes this
  // initialization safe when several threads arrive together. Building them is the costly part,
  // with a hash and an insertion for each listed word, while a later call costs a short copy and
  // at most two hash lookups. They are set up before the length test, so even a first call with an
  // empty word builds them.
  static const WordSet mnemonics = Split(kMnemonics);
  static const WordSet directives = Split(kDirectives);
  // An early way out for words that cannot match, before any copy is made. The longest word listed
  // is "vaeskeygenassist" with 16 characters, so the limit of 24 turns away nothing that is in a
  // list. An entry longer than 24 characters would sit in its set and never be found, so the limit
  // has to grow with such an addition.
  if (word.empty() || word.size() > 24) return ForeignWord::kNone;
  // A copy, because a string_view gives no write access to its characters and the caller's text
  // has to keep the spelling it was written with.
  std::string lower(word);
  // The lists are written in lower case and the sets compare exactly, so the word is brought to
  // the same case first: "MOV" is looked up as "mov". The loop variable is a reference, so the
  // change lands in the copy. An entry added with a capital letter would never match.
  for (char& c : lower) c = ToLowerAscii(c);
  // The string turns into a view for the length of the call only, and the set keeps nothing of it,
  // so a local copy is enough. As the lists stand no word is in both, so the order of the two
  // tests does not change an answer; a word added to both would be reported as a directive.
  if (directives.count(lower)) return ForeignWord::kDirective;
  if (mnemonics.count(lower)) return ForeignWord::kInstruction;
  // Ordinary names end here, and so do some words that NASM itself knows, such as "db", "times"
  // and "rep", since neither list has them. kNone therefore means only that the word is not
  // listed, not that it is free to be a label.
  return ForeignWord::kNone;
}

}  // namespace vesk
