#include "syntax/statement.h"

#include <iterator>
#include <string>

#include "driver/error.h"
#include "driver/state.h"
#include "driver/text.h"
#include "operands/registers.h"
#include "symbols/symbol_table.h"

namespace vesk {

Reg FindRegister(std::string_view name) {
  if (name.size() < 2 || name.size() > 3) return {};
  GeneralRegister g = FindGeneralRegister(name);
  if (g.size == 8) return {RegClass::kGeneral8, static_cast<uint8_t>(g.number)};
  if (g.size == 16) return {RegClass::kGeneral16, static_cast<uint8_t>(g.number)};
  if (g.size == 32) return {RegClass::kGeneral32, static_cast<uint8_t>(g.number)};
  if (name.size() == 2 && IsSegmentRegister(name))
    return {RegClass::kSegment, static_cast<uint8_t>(SegmentRegisterField(name) / 8)};
  if (name.size() == 3 && IsControlRegister(name))
    return {RegClass::kControl, static_cast<uint8_t>(ControlRegisterField(name) / 8)};
  if (name.size() == 3 && IsDebugRegister(name))
    return {RegClass::kDebug, static_cast<uint8_t>(DebugRegisterField(name) / 8)};
  if (int st = FpuRegisterNumber(name); st >= 0) return {RegClass::kFpu, static_cast<uint8_t>(st)};
  return {};
}

namespace {

constexpr uint8_t kOverrideBytes[6] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65};  // es cs ss ds fs gs

// The words the parser looks for, found by their length and letters at once.
enum class Word : uint8_t {
  kOther, kDb, kDw, kDd, kTimes, kDesc, kOrg, kBits, kEqu, kTss,
  kRepne, kRepe, kRep, kLock, kA16, kA32, kO16, kO32, kByte, kWord, kDword, kQword, kTword, kShort, kNear, kFar,
  kDq, kDt, kResb, kResw, kResd, kResq, kRest, kAlign, kAlignb, kIncbin, kSection, kSegment, kAbsolute, kStruc,
  kEndstruc, kIstruc, kAt, kIend, kGlobal, kStatic, kExtern, kCommon, kCpu, kUse16, kUse32,
};

// A word of up to eight letters in one integer, lower-cased.
constexpr uint64_t Packed(std::string_view w) {
  uint64_t v = 0;
  for (size_t i = 0; i < w.size(); ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(w[i])) << (8 * i);
  return v;
}

// The words, and an open-addressed table of them by their packed letters
// (filled at compile time; a look-up is a multiplication and a probe or two).
struct WordName {
  std::string_view text;
  Word word;
};
constexpr WordName kWordNames[] = {
    {"db", Word::kDb}, {"dw", Word::kDw}, {"dd", Word::kDd}, {"equ", Word::kEqu}, {"tss", Word::kTss},
    {"org", Word::kOrg}, {"rep", Word::kRep}, {"bits", Word::kBits}, {"desc", Word::kDesc}, {"lock", Word::kLock},
    {"repe", Word::kRepe}, {"repz", Word::kRepe}, {"byte", Word::kByte}, {"word", Word::kWord},
    {"times", Word::kTimes}, {"repne", Word::kRepne}, {"repnz", Word::kRepne}, {"dword", Word::kDword},
    {"a16", Word::kA16}, {"a32", Word::kA32}, {"o16", Word::kO16}, {"o32", Word::kO32}, {"short", Word::kShort},
    {"near", Word::kNear}, {"far", Word::kFar}, {"qword", Word::kQword}, {"tword", Word::kTword}, {"dq", Word::kDq},
    {"dt", Word::kDt}, {"resb", Word::kResb}, {"resw", Word::kResw}, {"resd", Word::kResd}, {"resq", Word::kResq},
    {"rest", Word::kRest}, {"align", Word::kAlign}, {"alignb", Word::kAlignb}, {"incbin", Word::kIncbin},
    {"section", Word::kSection}, {"segment", Word::kSegment}, {"absolute", Word::kAbsolute}, {"struc", Word::kStruc},
    {"endstruc", Word::kEndstruc}, {"istruc", Word::kIstruc}, {"at", Word::kAt}, {"iend", Word::kIend},
    {"global", Word::kGlobal}, {"static", Word::kStatic}, {"extern", Word::kExtern}, {"common", Word::kCommon},
    {"cpu", Word::kCpu}, {"use16", Word::kUse16}, {"use32", Word::kUse32},
};
constexpr size_t kWordSlots = 128;  // a power of two, well above the words' count
constexpr size_t WordSlot(uint64_t packed) { return static_cast<size_t>((packed * 0x9E3779B97F4A7C15ull) >> 57); }
struct WordTable {
  uint64_t packed[kWordSlots] = {};  // 0: a free slot (no word packs to 0)
  Word word[kWordSlots] = {};
};
constexpr WordTable MakeWordTable() {
  WordTable t;
  for (const WordName& w : kWordNames) {
    size_t i = WordSlot(Packed(w.text));
    while (t.packed[i] != 0) i = (i + 1) & (kWordSlots - 1);
    t.packed[i] = Packed(w.text);
    t.word[i] = w.word;
  }
  return t;
}
constexpr WordTable kWordTable = MakeWordTable();
static_assert(std::size(kWordNames) < kWordSlots / 2);

Word WordOf(std::string_view w) {
  if (w.size() < 2 || w.size() > 8) return Word::kOther;
  const uint64_t packed = PackedLower(w);
  for (size_t i = WordSlot(packed);; i = (i + 1) & (kWordSlots - 1)) {
    if (kWordTable.packed[i] == packed) return kWordTable.word[i];
    if (kWordTable.packed[i] == 0) return Word::kOther;
  }
}

uint32_t PrefixFlagOf(Word word) {
  switch (word) {
    case Word::kRepne: return PREFIX_REPNE;
    case Word::kRepe: return PREFIX_REPE;
    case Word::kRep: return PREFIX_REP;
    case Word::kLock: return PREFIX_LOCK;
    case Word::kA16: return PREFIX_A16;
    case Word::kA32: return PREFIX_A32;
    case Word::kO16: return PREFIX_O16;
    case Word::kO32: return PREFIX_O32;
    default: return 0;
  }
}

BranchKeyword BranchKeywordOf(Word word) {
  switch (word) {
    case Word::kShort: return BranchKeyword::kShort;
    case Word::kNear: return BranchKeyword::kNear;
    case Word::kFar: return BranchKeyword::kFar;
    default: return BranchKeyword::kNone;
  }
}

int SizeKeyword(Word word) {
  switch (word) {
    case Word::kByte: return 8;
    case Word::kWord: return 16;
    case Word::kDword: return 32;
    case Word::kQword: return 64;
    case Word::kTword: return 80;
    default: return 0;
  }
}
int SizeKeyword(std::string_view word) { return SizeKeyword(WordOf(word)); }

bool IsName(const Token& t) { return t.kind == TokenKind::kName; }
bool Is(const Token& t, TokenKind k) { return t.kind == k; }

[[noreturn]] void InvalidMemoryOperand() { ReportError("Invalid arguments in memory operand"); }

// Whether a token ends a term, so that a + or - after it is a binary operator.
bool EndsTerm(const Token& t) {
  switch (t.kind) {
    case TokenKind::kNumber: case TokenKind::kString: case TokenKind::kName: case TokenKind::kHere:
    case TokenKind::kSectionStart: case TokenKind::kCloseParen:
      return true;
    default: return false;
  }
}

class StatementParser {
 public:
  StatementParser(const LexedLine& line, Statement& out) : line_(line), out_(out) {}

  void Parse(size_t p, bool allow_label) {
    p_ = p;
    const Token& first = Peek();
    if (Is(first, TokenKind::kEnd)) return;
    if (Is(first, TokenKind::kOpenBracket)) return BracketDirective();
    if (IsName(first) && Text(first)[0] == '%') return PercentDirective();
    if (!IsName(first)) ReportError("Invalid label name");

    // (A label stands at the line's start only: p is 0 where it may.)
    if (allow_label && RegisterAt(0).cls != RegClass::kSegment) {
      const Token& second = line_.tokens[1];
      const Word second_word = IsName(second) ? WordAt(1) : Word::kOther;
      if (second_word == Word::kEqu) return Equ();
      if (second_word == Word::kTss) return Tss();
      if (Is(second, TokenKind::kColon)) {
        SetLabel(first);
        p_ += 2;
        const Token& next = Peek();
        if (IsName(next) && WordOf(Text(next)) == Word::kEqu) {
          p_ -= 2;
          return Equ();
        }
        return Body();
      }
      if (!IsKeyword()) {
        RefuseForeignWord(first);
        SetLabel(first);
        colonless_ = true;
        ++p_;
        if (Is(Peek(), TokenKind::kEnd)) {
          out_.kind = StatementKind::kWarning;
          out_.Extra().text = "label alone on a line without a colon might be in error";
          return;
        }
        return Body();
      }
    }
    Body();
  }

 private:
  const Token& Peek() const { return line_.tokens[p_]; }
  std::string_view Text(const Token& t) const { return line_.Text(t); }

  // Whether the line's first word starts a statement (the mnemonic it names
  // is kept for Body).
  bool IsKeyword() {
    switch (WordAt(0)) {
      case Word::kDb: case Word::kDw: case Word::kDd: case Word::kDq: case Word::kDt: case Word::kResb:
      case Word::kResw: case Word::kResd: case Word::kResq: case Word::kRest: case Word::kAlign:
      case Word::kAlignb: case Word::kIncbin: case Word::kSection: case Word::kSegment: case Word::kAbsolute:
      case Word::kStruc: case Word::kEndstruc: case Word::kIstruc: case Word::kAt: case Word::kIend:
      case Word::kGlobal: case Word::kStatic: case Word::kExtern: case Word::kCommon: case Word::kCpu:
      case Word::kUse16: case Word::kUse32:
      case Word::kTimes: case Word::kDesc: case Word::kOrg:
      case Word::kBits: case Word::kRepne: case Word::kRepe: case Word::kRep: case Word::kLock:
      case Word::kA16: case Word::kA32: case Word::kO16: case Word::kO32:
        return true;
      default: break;
    }
    const std::string_view word = Text(line_.tokens[0]);
    first_info_ = FindMnemonic(word);
    first_looked_up_ = true;
    return first_info_ != nullptr || EqualsNoCase(word, "sectalign");
  }

  // The word and the register a name token is. The line's first two tokens
  // are looked at more than once (by Parse, then by Body or ParseOperand):
  // they are looked up once.
  Word WordAt(size_t i) {
    if (i >= 2) return WordOf(Text(line_.tokens[i]));
    if (!word_known_[i]) {
      words_[i] = WordOf(Text(line_.tokens[i]));
      word_known_[i] = true;
    }
    return words_[i];
  }
  Reg RegisterAt(size_t i) {
    if (i != 0) return RegisterOf(line_.tokens[i]);
    if (!first_register_known_) {
      first_register_ = RegisterOf(line_.tokens[0]);
      first_register_known_ = true;
    }
    return first_register_;
  }
  // (Registers have two or three letters: most names are none at once.)
  Reg RegisterOf(const Token& t) const { return t.size == 2 || t.size == 3 ? FindRegister(Text(t)) : Reg{}; }

  // The label of the line: a name that does not start with a dot becomes
  // the owner of the local labels after it.
  void SetLabel(const Token& t) {
    label_ = line_.Name(t);
    label_token_ = &t;
    if (label_[0] != '.') SetLocalScope(label_);
  }

  // A word that starts statements in x86 code but not in this assembler:
  // an error naming it, never a label.
  void RefuseForeignWord(const Token& t) {
    const std::string_view word = Text(t);
    switch (FindForeignWord(word)) {
      case ForeignWord::kInstruction: ReportError("Unknown instruction: " + std::string(word));
      case ForeignWord::kDirective: ReportError("Unsupported directive: " + std::string(word));
      case ForeignWord::kNone: break;
    }
  }

  // A first word without a colon followed by text that starts no statement
  // is more likely a mistyped instruction than a label (mvo ax, bx).
  void NotAStatement() {
    if (!colonless_) return;
    // my-label: is a label with a character no name may hold.
    for (const Token& t : line_.tokens) {
      if (Is(t, TokenKind::kOpenBracket)) break;
      if (Is(t, TokenKind::kColon)) ReportError("Invalid label name");
    }
    ReportError("Unknown instruction: " + std::string(Text(line_.tokens[0])));
  }

  void ExpectEnd(const char* what) {
    if (Is(Peek(), TokenKind::kCloseParen)) ReportError("Unbalanced parentheses in expression");
    if (!Is(Peek(), TokenKind::kEnd))
      ReportError(std::string(what) + ": " + std::string(line_.text.substr(Peek().begin)));
  }

  // What follows the label: prefixes, then an instruction or a directive.
  void Body() {
    Word first_word = Word::kOther;  // of the word after the prefixes, once looked up
    bool looked_up = false;
    while (IsName(Peek())) {
      // A segment register before the instruction, with or without its
      // colon, is an override of its memory operand; alone, the override's
      // byte (as NASM gives it).
      const Reg r = RegisterAt(p_);
      if (r.cls == RegClass::kSegment) {
        const Token& next = line_.tokens[p_ + 1];
        if (Is(next, TokenKind::kColon) || IsName(next) || Is(next, TokenKind::kEnd)) {
          if (out_.override_count == sizeof out_.overrides) ReportError("Too many segment overrides");
          out_.overrides[out_.override_count++] = kOverrideBytes[r.number];
          p_ += Is(next, TokenKind::kColon) ? 2 : 1;
          continue;
        }
      }
      first_word = WordAt(p_);
      looked_up = true;
      const uint32_t flag = PrefixFlagOf(first_word);
      if (flag == 0) break;
      looked_up = false;
      out_.prefixes = static_cast<uint16_t>(out_.prefixes | flag);
      ++p_;
    }
    const Token& word = Peek();
    if (Is(word, TokenKind::kEnd)) {
      if (out_.prefixes != 0 || out_.override_count != 0) out_.kind = StatementKind::kPrefixOnly;
      return;
    }
    if (!IsName(word)) {
      if (Is(word, TokenKind::kOpenBracket) && out_.prefixes == 0) return BracketDirective();
      NotAStatement();
      if (!label_.empty() || out_.prefixes != 0 || out_.override_count != 0)
        ReportError("Expected an instruction or a directive: " + std::string(line_.text.substr(word.begin)));
      ReportError("Invalid label name");
    }
    const std::string_view name = Text(word);
    ++p_;
    const Word w = looked_up ? first_word : WordOf(name);
    switch (w) {
      case Word::kDb: case Word::kDw: case Word::kDd: case Word::kDq: case Word::kDt: return Data(name);
      case Word::kResb: case Word::kResw: case Word::kResd: case Word::kResq: case Word::kRest:
        return Reserve(name);
      case Word::kAlign: case Word::kAlignb: return Align(w == Word::kAlignb);
      case Word::kIncbin: return Incbin();
      case Word::kSection: case Word::kSegment: return Section();
      case Word::kAbsolute: return CountDirective(StatementKind::kAbsolute, "absolute needs an address");
      case Word::kStruc: return Struc();
      case Word::kEndstruc: return Alone(StatementKind::kEndStruc);
      case Word::kIstruc: return CountDirective(StatementKind::kIstruc, "istruc needs the name of a structure");
      case Word::kAt: return At();
      case Word::kIend: return Alone(StatementKind::kIend);
      case Word::kGlobal: case Word::kStatic: return Names();
      case Word::kExtern: case Word::kCommon:
        ReportError(std::string(name) + ": a flat binary has nothing to link, every symbol must be defined here");
      case Word::kCpu: return Cpu();
      case Word::kUse16: case Word::kUse32: return Use(w == Word::kUse32 ? 32 : 16);
      case Word::kTimes: return Times();
      case Word::kDesc: return Desc();
      case Word::kOrg: case Word::kBits: return ModeDirective(name);
      default: break;
    }
    // (A word of more letters than the packed words hold.)
    if (EqualsNoCase(name, "sectalign")) return Sectalign();
    out_.info = first_looked_up_ && &word == &line_.tokens[0] ? first_info_ : FindMnemonic(name);
    if (out_.info == nullptr) {
      RefuseForeignWord(word);
      NotAStatement();
      // A second label on the line.
      if (Is(Peek(), TokenKind::kColon)) ReportError("Invalid label name");
      ReportError("Unknown instruction: " + std::string(name));
    }
    out_.kind = StatementKind::kInstruction;
    Operands();
  }

  void Operands() {
    while (!Is(Peek(), TokenKind::kEnd)) {
      if (out_.op_count == 3) ReportError("An instruction takes at most three operands");
      Operand& op = out_.ops[out_.op_count++];
      ParseOperand(op);
      if (Is(Peek(), TokenKind::kComma)) {
        ++p_;
        if (Is(Peek(), TokenKind::kEnd)) ReportError("Missing operand after the comma");
        continue;
      }
      ExpectEnd("Unexpected text after the operand");
    }
  }

  void ParseOperand(Operand& op) {
    // A size keyword and a branch keyword, in either order.
    for (int i = 0; i < 2 && IsName(Peek()); ++i) {
      const Word w = WordAt(p_);
      if (int k = SizeKeyword(w); k != 0 && op.keyword == 0) {
        op.keyword = static_cast<uint8_t>(k);
        ++p_;
      } else if (BranchKeyword b = BranchKeywordOf(w); b != BranchKeyword::kNone && op.branch == BranchKeyword::kNone) {
        op.branch = b;
        ++p_;
      } else {
        break;  // (the next look would find the same word)
      }
    }
    const Token& t = Peek();
    if (IsName(t) && t.name_begin == t.begin) {
      if (FpuStackRegister(op)) return;
      Reg r = RegisterAt(p_);
      if (r.valid() && !(r.cls == RegClass::kSegment && Is(line_.tokens[p_ + 1], TokenKind::kColon))) {
        // A size keyword before a register says its size again
        // (mov byte cl, [bx]); another size is a contradiction.
        if (op.keyword != 0) {
          const bool same = r.size() != 0 ? op.keyword == r.size()
                                          : r.cls == RegClass::kSegment ? op.keyword != 8 : op.keyword == 32;
          if (!same) ReportError("Mismatch in operand sizes");
        }
        if (op.branch != BranchKeyword::kNone) ReportError("You have entered arguments not possible for the instruction");
      }
      if (r.valid()) {
        if (r.cls == RegClass::kSegment && Is(line_.tokens[p_ + 1], TokenKind::kColon)) {
          // es:[di]
          op.override_byte = kOverrideBytes[r.number];
          p_ += 2;
          if (IsName(Peek()) && op.keyword == 0) {
            if (int k = SizeKeyword(Text(Peek()))) {
              op.keyword = static_cast<uint8_t>(k);
              ++p_;
            }
          }
          if (!Is(Peek(), TokenKind::kOpenBracket)) InvalidMemoryOperand();
          Memory(op);
        } else {
          op.type = OperandType::kRegister;
          op.reg = r;
          ++p_;
        }
        return;
      }
    }
    if (Is(t, TokenKind::kOpenBracket)) {
      Memory(op);
      return;
    }
    op.value = ParseExpr(line_, p_);
    if (op.value.empty()) {
      if (Is(Peek(), TokenKind::kEnd) || Is(Peek(), TokenKind::kComma)) ReportError("Missing operand");
      ReportError("Invalid operand: " + std::string(line_.text.substr(Peek().begin)));
    }
    op.type = OperandType::kImmediate;
    if (Is(Peek(), TokenKind::kColon)) {
      ++p_;
      op.aux = op.value;
      op.value = ParseExpr(line_, p_);
      if (op.value.empty()) ReportError("Invalid far pointer: the offset is missing");
      op.type = OperandType::kFar;
    }
  }

  // st(0) to st(7): the x87 register of that number.
  bool FpuStackRegister(Operand& op) {
    if (!EqualsNoCase(Text(Peek()), "st") || !Is(line_.tokens[p_ + 1], TokenKind::kOpenParen)) return false;
    const Token& n = line_.tokens[p_ + 2];
    if (!Is(n, TokenKind::kNumber) || n.value > 7 || !Is(line_.tokens[p_ + 3], TokenKind::kCloseParen))
      ReportError("Invalid x87 register: " + std::string(line_.text.substr(Peek().begin)));
    op.type = OperandType::kRegister;
    op.reg = Reg{RegClass::kFpu, static_cast<uint8_t>(n.value)};
    p_ += 4;
    return true;
  }

  // [ ... ]: an optional override, size keyword, then a sum of registers
  // (a 32-bit one perhaps scaled) and values.
  void Memory(Operand& op) {
    op.type = OperandType::kMemory;
    ++p_;  // [
    size_t end = p_;
    int depth = 0;
    for (;; ++end) {
      const Token& t = line_.tokens[end];
      if (Is(t, TokenKind::kEnd)) ReportError("Missing ] in memory operand");
      if (Is(t, TokenKind::kOpenBracket)) InvalidMemoryOperand();
      if (Is(t, TokenKind::kOpenParen)) ++depth;
      if (Is(t, TokenKind::kCloseParen)) --depth;
      if (Is(t, TokenKind::kCloseBracket) && depth <= 0) break;
    }
    size_t q = p_;
    for (bool again = true; again;) {
      again = false;
      if (q < end && IsName(line_.tokens[q])) {
        // Inside the brackets a size keyword is the displacement's width.
        if (int k = SizeKeyword(Text(line_.tokens[q])); k != 0 && op.disp_size == 0) {
          if (k > 32) InvalidMemoryOperand();  // a displacement is a byte, a word or a dword
          op.disp_size = static_cast<uint8_t>(k);
          ++q;
          again = true;
          continue;
        }
        Reg r = RegisterOf(line_.tokens[q]);
        if (r.cls == RegClass::kSegment && q + 1 < end && Is(line_.tokens[q + 1], TokenKind::kColon)) {
          op.override_byte = kOverrideBytes[r.number];
          q += 2;
          again = true;
        }
      }
    }
    if (q == end) InvalidMemoryOperand();
    // The terms: split at + and - outside parentheses. The value terms are
    // read as one expression after the registers: where they stand together
    // up to the ], from the line's own tokens, otherwise from a copy of them.
    std::vector<Token>& disp = ScratchTokens(0);
    disp.clear();
    size_t from = end, to = end;  // value terms standing together, not copied
    size_t term = q;
    while (term < end) {
      size_t stop = term;
      int level = 0;
      int registers = 0;
      Reg reg;         // the first register of the term
      size_t at = 0;   // and its token
      for (; stop < end; ++stop) {
        const Token& t = line_.tokens[stop];
        if (Is(t, TokenKind::kOpenParen)) ++level;
        if (Is(t, TokenKind::kCloseParen)) --level;
        if (level == 0 && stop > term && Is(t, TokenKind::kOperator) && (t.op == '+' || t.op == '-') &&
            EndsTerm(line_.tokens[stop - 1]))
          break;
        if (IsName(t) && t.name_begin == t.begin) {
          if (const Reg r = RegisterOf(t); r.valid() && registers++ == 0) {
            reg = r;
            at = stop;
          }
        }
      }
      // [term, stop): with the operator before it when there is one.
      if (registers != 0) {
        size_t body = term;
        char sign = '+';
        if (term > q) {
          sign = line_.tokens[term].op;
          ++body;
        }
        Term(op, body, stop, sign, registers, reg, at);
      } else if (from == end) {
        from = term;
        to = stop;
      } else if (term == to) {
        to = stop;
      } else {
        disp.insert(disp.end(), line_.tokens.begin() + static_cast<std::ptrdiff_t>(from),
                    line_.tokens.begin() + static_cast<std::ptrdiff_t>(to));
        from = term;
        to = stop;
      }
      term = stop;
    }
    p_ = end + 1;
    if (from == end) return;
    size_t d = from;
    if (disp.empty() && to == end) {
      op.value = ParseExpr(line_, d);
      if (op.value.empty() || d != end) InvalidMemoryOperand();
      return;
    }
    disp.insert(disp.end(), line_.tokens.begin() + static_cast<std::ptrdiff_t>(from),
                line_.tokens.begin() + static_cast<std::ptrdiff_t>(to));
    Token end_token;
    end_token.begin = line_.tokens[end].begin;
    disp.push_back(end_token);
    d = 0;
    op.value = ParseExpr(line_, disp, d);
    if (op.value.empty() || !Is(disp[d], TokenKind::kEnd)) InvalidMemoryOperand();
  }

  // A term of registers, tokens [begin, end): `registers` of them, the first
  // `reg` at token `at`.
  void Term(Operand& op, size_t begin, size_t end, char sign, int registers, Reg reg, size_t at) {
    AddressRegister a;
    a.reg = reg;
    if (end - begin == 1) {
    } else if (registers == 1 && at == begin && Is(line_.tokens[begin + 1], TokenKind::kOperator) &&
               line_.tokens[begin + 1].op == '*') {
      a.scaled = true;
      Factor(op, begin + 2, end);
    } else if (registers == 1 && at == end - 1 && Is(line_.tokens[end - 2], TokenKind::kOperator) &&
               line_.tokens[end - 2].op == '*') {
      a.scaled = true;
      Factor(op, begin, end - 2);
    } else {
      InvalidMemoryOperand();
    }
    if (sign == '-' || a.reg.size() == 0) InvalidMemoryOperand();
    if (op.reg_count == 2) InvalidMemoryOperand();
    op.regs[op.reg_count++] = a;
  }

  void Data(std::string_view word) {
    out_.kind = StatementKind::kData;
    const char unit = ToLowerAscii(word[1]);
    out_.unit = unit == 'b' ? 1 : unit == 'w' ? 2 : unit == 'd' ? 4 : unit == 'q' ? 8 : 10;
    StatementExtra& extra = out_.Extra();
    extra.text = line_.strings;
    while (!Is(Peek(), TokenKind::kEnd)) {
      DataItem item;
      const Token& t = Peek();
      const Token& after = line_.tokens[p_ + 1];
      // A number with a sign of its own: [-+]number, then the item's end.
      const bool signed_number = Is(t, TokenKind::kOperator) && (t.op == '-' || t.op == '+') && !Is(after, TokenKind::kEnd);
      const Token& number = signed_number ? after : t;
      const Token& past = line_.tokens[p_ + (signed_number ? 2 : 1)];
      const bool alone = Is(past, TokenKind::kComma) || Is(past, TokenKind::kEnd);
      const bool negative = signed_number && t.op == '-';
      if (IsName(t) && Text(t) == "?" && (Is(after, TokenKind::kComma) || Is(after, TokenKind::kEnd))) {
        item.kind = DataItemKind::kUninitialized;
        ++p_;
      } else if (Is(t, TokenKind::kString) && (Is(after, TokenKind::kComma) || Is(after, TokenKind::kEnd))) {
        item.kind = DataItemKind::kString;
        item.begin = t.value;
        item.length = t.length;
        ++p_;
      } else if (Is(number, TokenKind::kFloat) && alone) {
        if (out_.unit < 2) ReportError("Floating-point data needs dw, dd, dq or dt: " + std::string(Text(number)));
        item.kind = DataItemKind::kFloat;
        item.real = line_.floats[number.value];
        if (negative) item.real = FloatValue{-item.real.f, -item.real.d, -item.real.x};
        p_ += signed_number ? 2 : 1;
      } else if (out_.unit == 8 && Is(number, TokenKind::kNumber) && alone) {
        // dq takes a number of 64 bits as written.
        item.kind = DataItemKind::kWide;
        item.wide = uint64_t{number.high} << 32 | number.value;
        if (negative) item.wide = ~item.wide + 1;
        p_ += signed_number ? 2 : 1;
      } else {
        item.value = ParseExpr(line_, p_);
        if (item.value.empty()) {
          if (Is(Peek(), TokenKind::kComma) || Is(Peek(), TokenKind::kEnd)) ReportError("Missing value in data");
          ReportError("Invalid data item: " + std::string(line_.text.substr(Peek().begin)));
        }
      }
      extra.items.push_back(item);
      if (Is(Peek(), TokenKind::kComma)) {
        ++p_;
        if (Is(Peek(), TokenKind::kEnd)) ReportError("Missing value in data");
        continue;
      }
      ExpectEnd("Unexpected text in data");
    }
  }

  // resb COUNT and the like: zeros (none in a section without contents).
  void Reserve(std::string_view word) {
    static constexpr uint8_t kUnits[] = {1, 2, 4, 8, 10};
    const Word w = WordOf(word);
    out_.unit = kUnits[static_cast<int>(w) - static_cast<int>(Word::kResb)];
    CountDirective(StatementKind::kReserve, "resb and the like need a count");
  }

  // A directive with one value and nothing after it.
  void CountDirective(StatementKind kind, const char* missing) {
    out_.kind = kind;
    out_.count() = ParseExpr(line_, p_);
    if (out_.count().empty()) ReportError(missing);
    ExpectEnd("Unexpected text after the directive");
  }

  void Alone(StatementKind kind) {
    out_.kind = kind;
    ExpectEnd("Unexpected text after the directive");
  }

  // align N[, statement] and alignb N.
  void Align(bool alignb) {
    out_.kind = StatementKind::kAlign;
    out_.unit = alignb ? 1 : 0;
    out_.count() = ParseExpr(line_, p_);
    if (out_.count().empty()) ReportError("align needs a boundary");
    if (!Is(Peek(), TokenKind::kComma)) return ExpectEnd("Unexpected text after the directive");
    ++p_;
    Inner("align needs a statement after the comma");
  }

  // The statement a directive repeats or places (times, align, at).
  void Inner(const char* missing) {
    if (++depth_ > kMaxTimesNesting) ReportError("Statement nested too deeply");
    StatementExtra& extra = out_.Extra();
    extra.owned_inner = std::make_unique<Statement>();
    extra.inner = extra.owned_inner.get();
    StatementParser inner(line_, *extra.inner);
    inner.depth_ = depth_;
    inner.Parse(p_, false);
    if (extra.inner->kind == StatementKind::kEmpty) ReportError(missing);
    p_ = line_.tokens.size() - 1;
  }

  // incbin "file"[, skip[, length]]
  void Incbin() {
    out_.kind = StatementKind::kIncbin;
    if (!Is(Peek(), TokenKind::kString)) ReportError("incbin needs a file name in quotes");
    StatementExtra& extra = out_.Extra();
    extra.text = std::string(line_.String(Peek()));
    ++p_;
    while (Is(Peek(), TokenKind::kComma) && extra.items.size() < 2) {
      ++p_;
      DataItem item;
      item.value = ParseExpr(line_, p_);
      if (item.value.empty()) ReportError("incbin: missing value after the comma");
      extra.items.push_back(item);
    }
    ExpectEnd("Unexpected text after incbin");
  }

  // section NAME [align=N] [start=N] [vstart=N] [follows=NAME] [progbits|nobits],
  // the attributes apart by blanks or commas (as NASM takes them)
  void Section() {
    out_.kind = StatementKind::kSection;
    const Token& name = Peek();
    if (!IsName(name)) ReportError("section needs a name");
    ++p_;
    SectionAttributes attributes;
    attributes.name = std::string(line_.Name(name));
    while (!Is(Peek(), TokenKind::kEnd)) {
      if (Is(Peek(), TokenKind::kComma)) {
        ++p_;
        continue;
      }
      if (!IsName(Peek())) ReportError("Unexpected text after the section name: " + std::string(line_.text.substr(Peek().begin)));
      const std::string attribute = Lower(Text(Peek()));
      ++p_;
      if (attribute == "progbits" || attribute == "nobits") {
        attributes.flags |= attribute == "nobits" ? SectionAttributes::kNobits : SectionAttributes::kProgbits;
        continue;
      }
      if (!Is(Peek(), TokenKind::kOperator) || Peek().op != '=') {
        if (attribute == "align" || attribute == "start" || attribute == "vstart" || attribute == "follows" ||
            attribute == "vfollows")
          ReportError("section: " + attribute + " needs =value");
        ReportError("Unsupported section attribute: " + attribute);
      }
      ++p_;
      if (attribute == "follows" || attribute == "vfollows") {
        if (!IsName(Peek())) ReportError("section: " + attribute + "= needs a section name");
        (attribute == "follows" ? attributes.follows : attributes.vfollows) = std::string(line_.Name(Peek()));
        ++p_;
        continue;
      }
      Expr value = ParseExpr(line_, p_);
      if (value.empty()) ReportError("section: " + attribute + "= needs a value");
      if (attribute == "align") attributes.align = value, attributes.flags |= SectionAttributes::kAlign;
      else if (attribute == "start") attributes.start = value, attributes.flags |= SectionAttributes::kStart;
      else if (attribute == "vstart") attributes.vstart = value, attributes.flags |= SectionAttributes::kVstart;
      else ReportError("Unsupported section attribute: " + attribute);
    }
    PutSection(attributes, out_);
  }

  // struc NAME: the fields after it are local labels of NAME.
  void Struc() {
    out_.kind = StatementKind::kStruc;
    if (!IsName(Peek())) ReportError("struc needs a name");
    SetLabel(Peek());
    ++p_;
    ExpectEnd("Unexpected text after the structure's name");
  }

  // at FIELD[, data]
  void At() {
    out_.kind = StatementKind::kAt;
    out_.count() = ParseExpr(line_, p_);
    if (out_.count().empty()) ReportError("at needs a field");
    if (!Is(Peek(), TokenKind::kComma)) return ExpectEnd("Unexpected text after the field");
    ++p_;
    Inner("at needs data after the comma");
  }

  // global and static: names a flat binary has no use for.
  void Names() {
    out_.kind = StatementKind::kEmpty;
    do {
      if (!IsName(Peek())) ReportError("global and static take names");
      ++p_;
      if (Is(Peek(), TokenKind::kColon)) {  // global main:function
        ++p_;
        if (IsName(Peek())) ++p_;
      }
    } while (Is(Peek(), TokenKind::kComma) && (++p_, true));
    ExpectEnd("Unexpected text after the names");
  }

  // sectalign on, sectalign off, sectalign N
  void Sectalign() {
    out_.kind = StatementKind::kSectalign;
    if (IsName(Peek()) && (EqualsNoCase(Text(Peek()), "on") || EqualsNoCase(Text(Peek()), "off"))) {
      out_.Extra().text = Lower(Text(Peek()));
      ++p_;
      return ExpectEnd("Unexpected text after sectalign");
    }
    CountDirective(StatementKind::kSectalign, "sectalign needs on, off or an alignment");
  }

  void Cpu() {
    out_.kind = StatementKind::kCpu;
    std::string level;
    while (!Is(Peek(), TokenKind::kEnd)) level += Lower(Text(line_.tokens[p_++]));
    if (level.empty()) ReportError("cpu needs a processor");
    out_.Extra().text = level;
  }

  // use16, use32: bits 16, bits 32.
  void Use(int bits) {
    out_.kind = StatementKind::kBits;
    LexedLine& number = Scratch(0);
    number.tokens.assign(2, Token{});
    number.tokens[0].kind = TokenKind::kNumber;
    number.tokens[0].value = static_cast<uint32_t>(bits);
    size_t at = 0;
    out_.count() = ParseExpr(number, at);
    ExpectEnd("Unexpected text after the directive");
  }

  static std::string Lower(std::string_view w) {
    std::string s(w);
    for (char& c : s) c = ToLowerAscii(c);
    return s;
  }

  void Times() {
    out_.kind = StatementKind::kTimes;
    out_.count() = ParseExpr(line_, p_);
    if (out_.count().empty() || Is(Peek(), TokenKind::kEnd)) ReportError("3 parameters not supplied");
    Inner("3 parameters not supplied");
  }

  void Desc() {
    out_.kind = StatementKind::kDesc;
    StatementExtra& extra = out_.Extra();
    for (int i = 0; i < 3; ++i) {
      DataItem field;
      field.value = ParseExpr(line_, p_);
      if (field.value.empty()) ReportError("Invalid format");
      extra.items.push_back(field);
      if (i < 2) {
        if (!Is(Peek(), TokenKind::kComma)) ReportError("Invalid format");
        ++p_;
      }
    }
    ExpectEnd("Invalid format");
  }

  void ModeDirective(std::string_view word) {
    out_.kind = EqualsNoCase(word, "org") ? StatementKind::kOrg : StatementKind::kBits;
    out_.count() = ParseExpr(line_, p_);
    if (out_.count().empty()) {
      if (out_.kind == StatementKind::kBits) ReportError("Invalid BITS operand, valid operands are 16 and 32 only");
      ReportError("ORG needs an address");
    }
  }

  // [map all FILE] (or brief, symbols, sections, segments): the map, as
  // --map writes it.
  void MapDirective(size_t open, size_t close) {
    if (!Is(line_.tokens[close], TokenKind::kCloseBracket)) ReportError("Missing ] after the directive");
    size_t p = open + 2;
    static constexpr std::string_view kKinds[] = {"all", "brief", "symbols", "sections", "segments"};
    if (p < close && IsName(line_.tokens[p]))
      for (std::string_view k : kKinds)
        if (EqualsNoCase(Text(line_.tokens[p]), k)) {
          ++p;
          break;
        }
    if (p >= close) ReportError("map needs a file name: [map all FILE]");
    out_.kind = StatementKind::kMap;
    out_.Extra().text = Is(line_.tokens[p], TokenKind::kString) && p + 1 == close
                            ? std::string(line_.String(line_.tokens[p]))
                            : std::string(line_.Span(p, close - 1));
    p_ = close + 1;
    ExpectEnd("Unexpected text after the directive");
  }

  // [directive ...]: a directive in brackets, as NASM writes its primitive
  // forms ([BITS 32], [SECTION .text], [ORG 0x7c00]).
  void BracketDirective() {
    const size_t open = p_;
    size_t close = open + 1;
    while (!Is(line_.tokens[close], TokenKind::kEnd) && !Is(line_.tokens[close], TokenKind::kCloseBracket)) ++close;
    const Token& word = line_.tokens[open + 1];
    const Word w = IsName(word) ? WordOf(Text(word)) : Word::kOther;
    if (IsName(word) && EqualsNoCase(Text(word), "map")) return MapDirective(open, close);
    switch (w) {
      case Word::kOrg: case Word::kBits: case Word::kSection: case Word::kSegment: case Word::kAbsolute:
      case Word::kGlobal: case Word::kStatic: case Word::kExtern: case Word::kCommon: case Word::kCpu:
      case Word::kUse16: case Word::kUse32:
        break;
      default:
        if (IsName(word) && FindForeignWord(Text(word)) == ForeignWord::kDirective)
          ReportError("Unsupported directive: " + std::string(Text(word)));
        ReportError("Unknown directive: " + std::string(line_.Span(open, close)));
    }
    // The words inside the brackets are a statement of their own.
    LexedLine& inside = Scratch(1);
    inside.floats = line_.floats;
    inside.tokens.assign(line_.tokens.begin() + static_cast<std::ptrdiff_t>(open + 1),
                         line_.tokens.begin() + static_cast<std::ptrdiff_t>(close));
    Token end;
    end.begin = line_.tokens[close].begin;
    inside.tokens.push_back(end);
    StatementParser parser(inside, out_);
    parser.depth_ = depth_;
    parser.Parse(0, false);
    if (!Is(line_.tokens[close], TokenKind::kCloseBracket)) ReportError("Missing ] after the directive");
    p_ = close + 1;
    ExpectEnd("Unexpected text after the directive");
  }

  // The preprocessor reads every line that starts with a %-word; one that
  // comes here was made by a macro, and NASM does not read directives there.
  void PercentDirective() {
    ReportError(std::string(Text(Peek())) + " cannot stand here: a preprocessor directive is read before macros expand");
  }

  void Equ() {
    out_.kind = StatementKind::kEqu;
    label_ = line_.Name(Peek());
    label_token_ = &Peek();
    p_ += Is(line_.tokens[p_ + 1], TokenKind::kColon) ? 3 : 2;
    out_.count() = ParseExpr(line_, p_);
    if (out_.count().empty()) ReportError("Unable to split the line up into three parts, label, equ, value");
    ExpectEnd("Unexpected text after the value");
  }

  void Tss() {
    out_.kind = StatementKind::kTss;
    SetLabel(Peek());
    p_ += 2;
    ExpectEnd("Unexpected text after tss");
  }

  // The scale factor of a memory operand's register: tokens [begin, end).
  void Factor(Operand& op, size_t begin, size_t end) {
    if (!op.aux.empty()) InvalidMemoryOperand();  // one scaled register at most
    std::vector<Token>& factor = ScratchTokens(1);
    factor.assign(line_.tokens.begin() + static_cast<std::ptrdiff_t>(begin),
                  line_.tokens.begin() + static_cast<std::ptrdiff_t>(end));
    factor.push_back(Token{});
    size_t f = 0;
    op.aux = ParseExpr(line_, factor, f);
    if (op.aux.empty() || !Is(factor[f], TokenKind::kEnd)) InvalidMemoryOperand();
  }

  // Tokens of the line's kept apart (a displacement without its registers,
  // a scale factor), kept from line to line.
  static std::vector<Token>& ScratchTokens(int which) {
    static thread_local std::vector<Token> scratch[2];
    return scratch[which];
  }

  // Token lists made of some of the line's tokens (a number, the words of a
  // directive in brackets), kept from line to line.
  LexedLine& Scratch(int which) {
    static thread_local LexedLine scratch[2];
    LexedLine& l = scratch[which];
    l.text = line_.text;
    l.strings = line_.strings;
    return l;
  }

 public:
  std::string_view label_;
  const Token* label_token_ = nullptr;  // the label's

 private:
  static constexpr int kMaxTimesNesting = 64;

  const LexedLine& line_;
  Statement& out_;
  const MnemonicInfo* first_info_ = nullptr;  // of the line's first word, when IsKeyword looked it up
  bool first_looked_up_ = false;
  Word words_[2] = {};  // of the first two tokens, where known (see WordAt)
  bool word_known_[2] = {};
  Reg first_register_;
  bool first_register_known_ = false;
  bool colonless_ = false;  // the label is the line's first word, written without a colon
  size_t p_ = 0;
  int depth_ = 0;
};

bool OperandConstant(const Operand& op) { return op.value.constant() && op.aux.constant(); }

}  // namespace

void PutSection(const SectionAttributes& attributes, Statement& s) {
  StatementExtra& extra = s.Extra();
  extra.text = attributes.name + '\0' + attributes.follows + '\0' + attributes.vfollows;
  for (const Expr* e : {&attributes.align, &attributes.start, &attributes.vstart}) {
    DataItem item;
    item.value = *e;
    extra.items.push_back(item);
  }
  s.unit = attributes.flags;
}

SectionAttributes SectionOf(const Statement& s) {
  SectionAttributes attributes;
  const std::string& text = s.extra->text;
  const size_t a = text.find('\0'), b = text.find('\0', a + 1);
  attributes.name = text.substr(0, a);
  attributes.follows = text.substr(a + 1, b - a - 1);
  attributes.vfollows = text.substr(b + 1);
  attributes.flags = s.unit;
  attributes.align = s.extra->items[0].value;
  attributes.start = s.extra->items[1].value;
  attributes.vstart = s.extra->items[2].value;
  return attributes;
}

void ParseStatement(const LexedLine& line, Statement& out) {
  out.Reset();
  StatementParser parser(line, out);
  parser.Parse(0, true);
  if (!parser.label_.empty()) {
    if (!IsValidLabelName(parser.label_)) ReportError("Invalid label name");
    const Token& t = *parser.label_token_;
    out.label_entry = t.hashed ? InternSymbol(parser.label_, t.value) : InternSymbol(FullName(parser.label_));
  }
}

bool IsConstant(const Statement& s) {
  switch (s.kind) {
    case StatementKind::kEmpty: case StatementKind::kPrefixOnly: return true;
    case StatementKind::kInstruction:
      if (s.info->has_relative) return false;  // its bytes depend on where it stands
      for (int i = 0; i < s.op_count; ++i)
        if (!OperandConstant(s.ops[i])) return false;
      return true;
    case StatementKind::kData:
      if (!s.extra) return true;
      for (const DataItem& item : s.extra->items)
        if (!item.value.constant()) return false;
      return true;
    case StatementKind::kTimes: return s.count().constant() && IsConstant(*s.extra->inner);
    case StatementKind::kDesc:
      for (const DataItem& field : s.extra->items)
        if (!field.value.constant()) return false;
      return true;
    default: return false;
  }
}

}  // namespace vesk
