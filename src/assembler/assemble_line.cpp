#include <algorithm>
#include <string>
#include <utility>

#include "assembler/assembler.h"
#include "directives/directives.h"
#include "driver/error.h"
#include "driver/state.h"
#include "driver/text.h"
#include "operands/classify.h"
#include "symbols/eval.h"
#include "symbols/symbol_table.h"
#include "tables/form_selection.h"

namespace vesk {

namespace {

struct Override {
  std::string_view text;
  uint8_t byte;
};
constexpr Override kOverrides[] = {{"cs:", 0x2E}, {"ds:", 0x3E}, {"es:", 0x26},
                                   {"fs:", 0x64}, {"gs:", 0x65}, {"ss:", 0x36}};

struct PrefixKeyword {
  std::string_view name;
  uint32_t flag;
};
constexpr PrefixKeyword kPrefixKeywords[] = {{"repne", PREFIX_REPNE}, {"repnz", PREFIX_REPNE}, {"repe", PREFIX_REPE},
                                             {"repz", PREFIX_REPE},   {"rep", PREFIX_REP},     {"lock", PREFIX_LOCK}};

uint32_t PrefixFlagOf(std::string_view word) {
  for (const PrefixKeyword& p : kPrefixKeywords)
    if (EqualsNoCase(word, p.name)) return p.flag;
  return 0;
}

class DepthGuard {
 public:
  DepthGuard() {
    if (++g_state->statement_depth > kMaxStatementDepth) {
      --g_state->statement_depth;
      ReportError("Statement nested too deeply");
    }
  }
  ~DepthGuard() { --g_state->statement_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// The statement after its first word and the blanks that follow it.
std::string_view RestAfterFirstWord(std::string_view statement) {
  size_t p = 0;
  while (p < statement.size() && !IsBlank(statement[p])) ++p;
  while (p < statement.size() && IsBlank(statement[p])) ++p;
  return statement.substr(p);
}

// Applies the size keywords to an operand text and classifies it. The text
// is a view; an operand with a keyword is edited in `buffer`, which the view
// then shows.
uint32_t ClassifyWithKeyword(std::string_view& operand, std::string& buffer, int& keyword) {
  keyword = 0;
  uint32_t kind;
  // "byte" has a 'y', "word" and "dword" an 'o': most operands have neither.
  bool maybe_keyword = false;
  for (char c : operand) maybe_keyword |= (c == 'y' || c == 'o');
  if (!maybe_keyword) return ClassifyOperand(operand);  // trimmed already: nothing to edit
  buffer.assign(operand);
  std::string& text = buffer;
  if (text.find("byte") != std::string::npos) {
    keyword = 8;
    RemoveSubstring(text, "byte");
    kind = ClassifyOperand(text);
    if (kind == KIND_RM32) {
      kind = KIND_RM8;
      g_state->byte_with_32bit_address = true;
    } else if (kind == KIND_RM16) {
      kind = KIND_RM8;
    }
  } else if (text.find("word") != std::string::npos && text.find("dword") == std::string::npos) {
    keyword = 16;
    RemoveSubstring(text, "word");
    kind = ClassifyOperand(text);
    if (kind == KIND_IMM8) kind = KIND_IMM16;
    else if (kind == KIND_RM32 || kind == KIND_RM8) kind = KIND_RM16;
    // A word-sized value that needs 32 bits fits no operand: taken as the
    // doubleword it is, `push word X` would push four bytes. (A branch target
    // is no value: its keyword chooses the branch form.)
    else if (kind == KIND_IMM32 && !HasRelativeForm(g_state->current_mnemonic))
      ReportError("You have entered arguments not possible for the instruction");
  } else if (text.find("dword") != std::string::npos) {
    keyword = 32;
    RemoveSubstring(text, "dword");
    kind = ClassifyOperand(text);
    if (kind == KIND_RM16 || kind == KIND_RM8) {
      if (kind == KIND_RM16) g_state->dword_with_16bit_address = true;
      kind = KIND_RM32;
    } else if (kind == KIND_FAR16) {
      kind = KIND_FAR32;
    } else if (kind == KIND_IMM8 || kind == KIND_IMM16) {
      kind = KIND_IMM32;
    }
  } else {
    kind = ClassifyOperand(text);
  }
  std::string_view trimmed = TrimBlanks(text);
  if (trimmed.size() != text.size()) {
    text = std::string(trimmed);
    ForgetValues();  // the texts evaluated above have moved
  }
  operand = buffer;
  return kind;
}

// What a branch's target is, for the layout: a label's entry, an absolute
// address, or neither (an expression).
struct BranchTarget {
  int32_t symbol = -1;
  bool absolute = false;
};

BranchTarget TargetOf(std::string_view target) {
  BranchTarget r;
  std::string_view t = TrimBlanks(target);
  if (IsNumericLooking(t) && t.find_first_of("+-*/()") == std::string_view::npos) {
    r.absolute = true;
  } else if (IsValidLabelName(t)) {
    const SymbolEntry* s = LookupSymbol(t);
    if (s != nullptr) r.symbol = static_cast<int32_t>(s - g_state->symbols.entries.data());
  }
  return r;
}

// Enters a branch that may still grow from its short to its near form into the layout.
void RecordBranch(const MnemonicInfo& info, BranchTarget target, int32_t value, bool near, bool kept) {
  LayoutEvent e{LayoutEvent::kBranch};
  e.near = near;
  e.kept = kept;
  e.address = g_state->location_counter;
  e.short_length = static_cast<uint8_t>(std::min<uint32_t>(g_state->statement_prefix_fill + 2, 255));
  if (target.absolute) {
    e.absolute = true;
    e.symbol = value;
  } else {
    e.symbol = target.symbol;
  }
  const int opcode = info.near_opcode_length;
  bool rel32 = g_state->bits_mode == 32 || value < 0 || value > 0xFFFF;
  int near_size = opcode + (rel32 ? 4 : 2) + (rel32 && g_state->bits_mode == 16 ? 1 : 0);
  e.near_growth = static_cast<uint8_t>(near_size - 2);
  g_state->layout.events.push_back(e);
}

// The kind of a relative branch's target: the short form when the target is
// within reach of the end of the short instruction, else the near form of the
// mode (rel16 in 16-bit code when the target is below 64 KiB, else rel32).
// `v` is the target's value (`undefined`: a name not defined yet, pass 1);
// `target` gives the layout what the target is, when it records.
template <typename Target>
uint32_t BranchKindOf(const MnemonicInfo& info, int32_t v, bool undefined, int keyword, Target target) {
  uint32_t ordinal = g_state->branch_ordinal++;
  bool near = !info.has_short || keyword == 16 || keyword == 32;
  if (!near) {
    if (g_state->pass_number == 1 && undefined) return KIND_IMM8;
    // A branch that took its near form in a pass after the layout was first
    // relaxed keeps it, so that sizes cannot go back and forth for ever.
    bool kept_near = g_state->pass_number > 4 && ordinal < g_state->branch_near.size() && g_state->branch_near[ordinal];
    uint32_t end = g_state->location_counter + g_state->statement_prefix_fill + 2;
    int32_t d = static_cast<int32_t>(static_cast<uint32_t>(v) - end);
    // In 16-bit code a short branch, like a rel16 one, keeps IP within 64 KiB:
    // a target above 0xFFFF is reached only by the rel32 form.
    bool reachable = g_state->bits_mode == 32 || (v >= 0 && v <= 0xFFFF);
    bool fits = !kept_near && reachable && d >= -128 && d <= 127;
    if (g_state->recording) RecordBranch(info, target(), v, !fits, kept_near);
    if (fits) return KIND_IMM8;
    if (g_state->pass_number >= 4) {
      if (ordinal >= g_state->branch_near.size()) g_state->branch_near.resize(ordinal + 1, 0);
      g_state->branch_near[ordinal] = 1;
    }
  }
  if (g_state->bits_mode == 32) return KIND_IMM32;
  return (v >= 0 && v <= 0xFFFF) ? KIND_IMM16 : KIND_IMM32;
}

uint32_t BranchKind(const MnemonicInfo& info, std::string_view target, int keyword) {
  if (!info.has_near) return KIND_IMM8;  // loop, jcxz and the like have only the short form
  const bool seen_before = g_state->saw_undefined;
  g_state->saw_undefined = false;
  int32_t v = Eval32(target);
  bool undefined = g_state->saw_undefined;
  g_state->saw_undefined |= seen_before;
  return BranchKindOf(info, v, undefined, keyword, [&] { return TargetOf(target); });
}

bool IsBracketed(std::string_view t) { return !t.empty() && t[0] == '['; }

// Whether the text holds "s:", the end of every segment override: found by
// its colon, which most statements do not have.
bool HasOverrideMark(std::string_view t) {
  for (size_t at = t.find(':'); at != std::string_view::npos; at = t.find(':', at + 1))
    if (at > 0 && t[at - 1] == 's') return true;
  return false;
}

// Defines a label at the location counter, and enters it into the layout of
// a recording pass; returns its entry.
uint32_t DefineLabelHere(std::string_view name) {
  const uint32_t entry = DefineLabel(name, static_cast<int32_t>(g_state->location_counter));
  if (g_state->recording) {
    LayoutEvent e{LayoutEvent::kLabel};
    e.symbol = static_cast<int32_t>(entry);
    e.address = g_state->location_counter;
    g_state->layout.events.push_back(e);
  }
  return entry;
}

// Appends the instruction's bytes to `out`, which holds its override and
// prefix bytes.
// In pass 1 a name not defined yet stands for 1, which can make a sound
// operand fail to encode: the statement then counts as empty, and pass 2,
// which knows the value, decides (see AssembleLine).
void EncodeStatement(const InstructionForm& form, uint32_t kind1, uint32_t kind2, const StatementOperand& operand1,
                     const StatementOperand& operand2, AssembledLine& out) {
  if (g_state->pass_number != 1) {
    EncodeInstruction(form, kind1, kind2, operand1, operand2, out);
    return;
  }
  try {
    EncodeInstruction(form, kind1, kind2, operand1, operand2, out);
  } catch (const AsmError&) {
    if (!g_state->saw_undefined) throw;
    out = AssembledLine{};
  }
}

// A relative branch to a plain name, as the general path below assembles it.
// `symbol`: the target's entry when the caller has it; else it is looked up
// by name and left there (null for a name not defined yet).
AssembledLine BranchToName(const MnemonicInfo& info, std::string_view target, const SymbolEntry*& symbol,
                           BranchMemo* memo = nullptr) {
  g_state->statement_prefix_fill = 0;
  g_state->saw_undefined = false;
  AssembledLine out;
  // The name's value, as Eval32 gives it: its entry's, or in pass 1 the 1 of
  // a name not defined yet.
  if (symbol == nullptr) symbol = LookupSymbol(target);
  int32_t value = 1;
  bool undefined = false;
  if (symbol != nullptr) {
    value = symbol->value;
  } else if (g_state->pass_number == 1) {
    g_state->saw_undefined = true;
    undefined = true;
  } else {
    ReportError("Undefined label/identifier");
  }
  uint32_t kind1 = KIND_IMM8;
  if (info.has_near) {
    BranchTarget entry;
    if (symbol != nullptr) entry.symbol = static_cast<int32_t>(symbol - g_state->symbols.entries.data());
    kind1 = BranchKindOf(info, value, undefined, 0, [entry] { return entry; });
  }
  // The same form as before: the same bytes before the distance, unless a
  // writing pass would find fault with the distance (then the full path
  // below reports it).
  const uint32_t target_value = static_cast<uint32_t>(value);
  const int width = DistanceWidth(kind1);
  if (memo != nullptr && memo->kind == kind1) {
    const int32_t d = static_cast<int32_t>(target_value - (g_state->location_counter + memo->size));
    if (DistanceFault(width, d, target_value) == nullptr) {
      out.Append(std::span<const uint8_t>(memo->bytes, memo->size - width));
      out.AppendValue(static_cast<uint32_t>(d), width);
      return out;
    }
  }
  uint32_t kind2 = KIND_NONE;
  StatementOperand operand1, operand2;
  operand1.text = target;
  operand1.present = true;
  operand1.value = value;
  operand1.has_value = true;
  const InstructionForm* form = SelectForm(info, kind1, kind2, target, {});
  if (form == nullptr) {
    if (g_state->pass_number == 1 && g_state->saw_undefined) return AssembledLine{};
    ReportError("You have entered arguments not possible for the instruction");
  }
  const size_t warnings = g_state->warnings.size();
  const size_t deferred = g_state->deferred_error.size();
  EncodeStatement(*form, kind1, kind2, operand1, operand2, out);
  if (memo != nullptr && out.repeat() == 1 && out.pattern_size() <= sizeof memo->bytes &&
      out.pattern_size() > static_cast<size_t>(width) && g_state->warnings.size() == warnings &&
      g_state->deferred_error.size() == deferred) {
    const std::span<const uint8_t> bytes = out.pattern();
    memo->kind = static_cast<uint8_t>(kind1);
    memo->size = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), memo->bytes);
  }
  return out;
}

bool IsRegisterName(std::string_view t) {
  return FindGeneralRegister(t).size != 0 || IsSegmentRegister(t) || IsControlRegister(t) || IsDebugRegister(t);
}

// Statements of three common shapes, taken before the general path copies
// and splits the text: a label alone ("name:"), data ("dd a, b") and a
// relative branch to a plain name ("jnz next"), which later passes repeat
// from the name (AssembleBranch). Each is exactly what the general path
// makes of it; any text that path would read otherwise (an override such as
// "es:", a size keyword, an equ or tss operand, a register) is left to it.
// Returns false when the statement has none of the shapes.
bool AssembleCommonShape(std::string_view statement, AssembledLine& out) {
  if (g_state->PrefixFlags != 0 || statement.empty() || HasOverrideMark(statement)) return false;
  const size_t n = statement.size();
  size_t p = 0;
  while (p < n && !IsBlank(statement[p])) ++p;
  const std::string_view word = statement.substr(0, p);
  if (p == n) {
    if (word.back() != ':' || word[0] == '[' || word[0] == '%') return false;
    const uint32_t entry = DefineLabelHere(word.substr(0, word.size() - 1));
    if (g_state->statement_depth == 1) PureLabelLine(entry);
    return true;
  }
  // Data, "db 1, 2" and the like: straight to its directive, unless the first
  // operand makes it an equ or tss statement.
  if (word.size() == 2 && ToLowerAscii(word[0]) == 'd') {
    const char unit = ToLowerAscii(word[1]);
    if (unit != 'b' && unit != 'w' && unit != 'd') return false;
    size_t q = p + 1;
    while (q < n && statement[q] == ',') ++q;
    if (q < n) {
      const size_t comma = statement.find(',', q);
      const std::string_view first = TrimBlanks(statement.substr(q, comma == std::string_view::npos ? n - q : comma - q));
      if (CompareNoCaseN(first, "equ", 3) == 0 || CompareNoCaseN(first, "tss", 3) == 0) return false;
    }
    if (FindMnemonic(word) != nullptr) return false;
    out = DefineData(statement);
    return true;
  }
  const std::string_view target = TrimBlanks(statement.substr(p + 1));
  if (target.empty() || target.find_first_of(" \t,") != std::string_view::npos) return false;
  if (CompareNoCaseN(target, "equ", 3) == 0 || CompareNoCaseN(target, "tss", 3) == 0) return false;
  if (target.find("byte") != std::string_view::npos || target.find("word") != std::string_view::npos) return false;
  if (!IsValidLabelName(target) || IsNumericLooking(target) || IsRegisterName(target)) return false;
  const MnemonicInfo* info = FindMnemonic(word);
  if (info == nullptr || !info->has_relative || info->forms.empty() || PrefixFlagOf(word) != 0 ||
      CompareNoCaseN(word, "rep", 3) == 0)
    return false;
  NotReusable();  // its bytes depend on where it stands
  const SymbolEntry* symbol = nullptr;
  BranchMemo memo;
  out = BranchToName(*info, target, symbol, &memo);
  // The next pass repeats it from the name (a name not defined yet in pass 1
  // is defined by then, or that pass reports it as the general path would).
  if (g_state->statement_depth == 1) {
    const uint32_t entry =
        symbol != nullptr ? static_cast<uint32_t>(symbol - g_state->symbols.entries.data()) : UINT32_MAX;
    BranchLine(*info, target, entry, memo);
  }
  return true;
}

}  // namespace

AssembledLine AssembleBranch(const MnemonicInfo& info, std::string_view target, const SymbolEntry* symbol,
                             BranchMemo* memo) {
  DepthGuard guard;
  g_state->dword_with_16bit_address = false;
  g_state->byte_with_32bit_address = false;
  return BranchToName(info, target, symbol, memo);
}

AssembledLine AssembleLine(std::string_view statement) {
  DepthGuard guard;
  g_state->current_mnemonic.clear();
  g_state->dword_with_16bit_address = false;
  g_state->byte_with_32bit_address = false;
  if (AssembledLine common; AssembleCommonShape(statement, common)) return common;
  // This nesting level's buffers, kept from statement to statement so that a
  // line costs no allocation once they have grown: the text with its
  // overrides taken out, and the two operands. The statement itself stays
  // in place while it is assembled (the caller's line or statement text).
  const size_t level = static_cast<size_t>(g_state->statement_depth) * 4;
  std::deque<std::string>& buffers = g_state->statement_buffers;
  while (buffers.size() < level + 4) buffers.emplace_back();
  std::string_view text = statement;
  AssembledLine out;

  // Every override text ends in "s:" (labels end in ':' too).
  if (HasOverrideMark(statement)) {
    std::string& edited = buffers[level + 1];
    edited.assign(statement);
    for (const Override& o : kOverrides)
      if (RemoveSubstring(edited, o.text)) out.Append(o.byte);
    text = edited;
  }
  const uint32_t pending = g_state->PrefixFlags;
  if (pending & PREFIX_REPNE) out.Append(0xF2);
  if (pending & PREFIX_REPE) out.Append(0xF3);
  if (pending & PREFIX_LOCK) out.Append(0xF0);
  if (pending & PREFIX_REP) out.Append(0xF3);
  const uint32_t prefix_fill = static_cast<uint32_t>(out.pattern_size());

  // Tokens: the mnemonic and up to two comma-separated operands.
  const size_t n = text.size();
  size_t p = 0;
  while (p < n && IsBlank(text[p])) ++p;
  size_t start = p;
  while (p < n && !IsBlank(text[p])) ++p;
  if (p == start) return AssembledLine{};
  const std::string_view mnemonic = text.substr(start, p - start);
  g_state->current_mnemonic = mnemonic;

  // The operands: views of the text, or of the buffers where a size keyword
  // is taken out of them.
  std::string_view op1, op2;
  bool has1 = false, has2 = false;
  bool has_third = false;  // text after a second comma
  size_t comma1 = std::string::npos;
  if (p < n) {
    size_t q = p + 1;
    while (q < n && text[q] == ',') ++q;
    if (q < n) {
      comma1 = text.find(',', q);
      size_t end = comma1 == std::string::npos ? n : comma1;
      op1 = TrimBlanks(text.substr(q, end - q));
      has1 = true;
    }
  }
  if (has1 && comma1 != std::string::npos) {
    size_t q = comma1 + 1;
    while (q < n && text[q] == ',') ++q;
    if (q < n) {
      size_t comma2 = text.find(',', q);
      size_t end = comma2 == std::string::npos ? n : comma2;
      op2 = TrimBlanks(text.substr(q, end - q));
      has2 = true;
      has_third = comma2 != std::string::npos && !TrimBlanks(text.substr(comma2 + 1)).empty();
    }
  }

  if (has1 && CompareNoCaseN(op1, "equ", 3) == 0) {
    HandleEQU(statement);
    return AssembledLine{};
  }
  if (has1 && CompareNoCaseN(op1, "tss", 3) == 0) return Handletss(statement);

  const MnemonicInfo* info = FindMnemonic(mnemonic);
  const uint32_t prefix_flag = PrefixFlagOf(mnemonic);
  uint32_t kind1 = 0, kind2 = 0;
  StatementOperand operand1, operand2;

  if (info != nullptr && CompareNoCaseN(mnemonic, "rep", 3) != 0 && prefix_flag == 0) {
    const ValueMemoScope values;
    g_state->statement_prefix_fill = prefix_fill;
    g_state->saw_undefined = false;
    // An instruction has at most two operands; a third would be dropped.
    if (has_third) ReportError("An instruction takes at most two operands");
    if (has1) {
      kind1 = ClassifyWithKeyword(op1, buffers[level + 2], operand1.keyword_size);
      if (info->has_relative) NotReusable();  // its bytes depend on where it stands
      if (info->has_relative && IsValueKind(kind1)) kind1 = BranchKind(*info, op1, operand1.keyword_size);
    }
    if (has2) kind2 = ClassifyWithKeyword(op2, buffers[level + 3], operand2.keyword_size);
    operand1.text = op1;
    operand1.present = has1;
    operand2.text = op2;
    operand2.present = has2;

    if (kind1 == 0 && kind2 == 0 && info->simple != nullptr) {
      const SimpleInstruction& s = *info->simple;
      if (s.size != 0 && s.size != g_state->bits_mode) out.Append(0x66);
      for (int i = 0; i < s.opcode_length; ++i) out.Append(s.opcode[i]);
      return out;
    }
    if (!info->forms.empty() && (kind1 != 0 || kind2 != 0)) {
      if (IsMemoryKind(kind1) && IsMemoryKind(kind2) && IsBracketed(op1) && IsBracketed(op2))
        ReportError("You cannot have two memory operands per instruction!");
      if (const InstructionForm* form = SelectForm(*info, kind1, kind2, op1, op2)) {
        EncodeStatement(*form, kind1, kind2, operand1, operand2, out);
        return out;
      }
    }
  }

  // Keyword dispatch.
  if (EqualsNoCase(mnemonic, "pop") && kind1 == KIND_SREG) return PopSegmentRegister(op1);
  if (EqualsNoCase(mnemonic, "push") && kind1 == KIND_SREG) return PushSegmentRegister(op1);
  if (EqualsNoCase(mnemonic, "desc")) return HandleDesc(statement);
  if (prefix_flag != 0) {
    g_state->PrefixFlags |= prefix_flag;
    std::string_view rest = RestAfterFirstWord(statement);
    if (!rest.empty()) return AssembleLine(rest);
    const SimpleInstruction& s = *info->simple;
    for (int i = 0; i < s.opcode_length; ++i) out.Append(s.opcode[i]);
    return out;
  }
  if (info != nullptr) {
    // In pass 1 a name not defined yet stands for 1, which can make a sound
    // operand look wrong ([later] a word, [later-1] no address at all). Pass 1
    // only places labels: the statement counts as empty there, and pass 2,
    // which knows the value, decides.
    if (g_state->pass_number == 1 && g_state->saw_undefined) return AssembledLine{};
    ReportError("You have entered arguments not possible for the instruction");
  }
  if (EqualsNoCase(mnemonic, "db") || EqualsNoCase(mnemonic, "dd") || EqualsNoCase(mnemonic, "dw"))
    return DefineData(statement);
  if (EqualsNoCase(mnemonic, "times")) return HandleTimes(statement);
  if (mnemonic[0] == '[') {
    NotReusable();  // directives change the state of the pass
    HandleBracketDirective(statement);
    return AssembledLine{};
  }
  if (mnemonic[0] == '%') {
    HandleInclude(statement);
    NotReusable();  // after the included lines, which mark their own
    return AssembledLine{};
  }
  if (EqualsNoCase(mnemonic, "bits") || EqualsNoCase(mnemonic, "org")) {
    // bits 32 and org 0x7c00 written without brackets.
    NotReusable();
    HandleBracketDirective(statement);
    return AssembledLine{};
  }

  std::string_view name = mnemonic;
  if (name.back() == ':') name.remove_suffix(1);
  const uint32_t entry = DefineLabelHere(name);
  std::string_view rest = RestAfterFirstWord(statement);
  if (!rest.empty()) return AssembleLine(rest);
  if (g_state->statement_depth == 1 && prefix_fill == 0) PureLabelLine(entry);
  return AssembledLine{};
}

}  // namespace vesk
