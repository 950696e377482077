#include "driver/statement_pack.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "base/growing_array.h"

namespace vesk {

namespace {

constexpr uint8_t kHasLabel = 1, kHasInfo = 2, kHasExtra = 4, kHasInner = 8, kHasPrefixes = 16, kHasUnit = 32;
constexpr uint8_t kOpCountShift = 6;
constexpr uint8_t kValue = 0x20, kAux = 0x40, kMore = 0x80;

// Where a statement's body is put together: a buffer kept from statement to
// statement, so that a field costs a copy of its bytes.
class ByteSink {
 public:
  void Clear() { size_ = 0; }
  void Append(const void* p, size_t n) { std::memcpy(Room(n), p, n); }
  // Room for n more bytes, taken: where they go. (Small and inline: a
  // statement packs field by field.)
  [[gnu::always_inline]] uint8_t* Room(size_t n) {
    if (size_ + n > buf_.size()) [[unlikely]] Grow(n);
    uint8_t* at = buf_.data() + size_;
    size_ += n;
    return at;
  }
  const uint8_t* data() const { return buf_.data(); }
  size_t size() const { return size_; }

 private:
  void Grow(size_t n) { buf_.resize(std::max(buf_.size() * 2, size_ + n + 256)); }

  std::vector<uint8_t> buf_;
  size_t size_ = 0;
};

template <typename T>
[[gnu::always_inline]] inline void Put(ByteSink& out, const T& v) {
  std::memcpy(out.Room(sizeof v), &v, sizeof v);
}

template <typename T>
T Get(const uint8_t*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

uint8_t PackReg(Reg r) { return static_cast<uint8_t>(static_cast<uint8_t>(r.cls) << 3 | r.number); }
Reg UnpackReg(uint8_t b) { return Reg{static_cast<RegClass>(b >> 3), static_cast<uint8_t>(b & 7)}; }

// A size keyword's code: 0 for none, then byte, word, dword, qword, tword.
constexpr uint8_t kKeywords[6] = {0, 8, 16, 32, 64, 80};
struct KeywordCodes {
  uint8_t code[256] = {};
};
constexpr KeywordCodes MakeKeywordCodes() {
  KeywordCodes t;
  for (uint8_t i = 0; i < 6; ++i) t.code[kKeywords[i]] = i;
  return t;
}
constexpr KeywordCodes kKeywordCodes = MakeKeywordCodes();
uint8_t KeywordCode(uint8_t keyword) { return kKeywordCodes.code[keyword]; }

// The operands a packed statement holds: the first two always (times, equ,
// org and bits keep a value in the first), the third when it has one.
int PackedOperands(int op_count) { return op_count > 2 ? op_count : 2; }

// The body of a statement (all but its expressions, which go to `exprs` in
// the order the body reads them back).
void PackBody(const Statement& s, std::vector<Expr>& exprs, ByteSink& body, size_t* label_at = nullptr) {
  uint8_t flags = 0;
  if (s.label_entry != UINT32_MAX) flags |= kHasLabel;
  if (s.info != nullptr) flags |= kHasInfo;
  if (s.HasExtra()) flags |= kHasExtra;
  if (s.HasExtra() && s.extra->inner) flags |= kHasInner;
  if (s.prefixes != 0 || s.override_count != 0) flags |= kHasPrefixes;
  if (s.unit != 0) flags |= kHasUnit;
  flags = static_cast<uint8_t>(flags | s.op_count << kOpCountShift);
  Put(body, static_cast<uint8_t>(s.kind));
  Put(body, flags);
  if (flags & kHasUnit) Put(body, s.unit);
  if (flags & kHasPrefixes) {
    Put(body, s.prefixes);
    Put(body, s.override_count);
    for (int i = 0; i < s.override_count; ++i) Put(body, s.overrides[i]);
  }
  if (flags & kHasLabel) {
    if (label_at != nullptr) *label_at = body.size();
    Put(body, s.label_entry);
  }
  if (flags & kHasInfo) Put(body, s.info->id);
  for (int i = 0; i < PackedOperands(s.op_count); ++i) {
    const Operand& op = s.ops[i];
    const uint8_t keyword = KeywordCode(op.keyword);
    uint8_t desc = static_cast<uint8_t>(static_cast<uint8_t>(op.type) | (keyword & 3) << 3);
    if (!op.value.empty()) desc |= kValue;
    if (!op.aux.empty()) desc |= kAux;
    // The rarer keywords in a second byte: the branch keyword, the width of
    // the displacement, qword and tword.
    const uint8_t more = static_cast<uint8_t>(static_cast<uint8_t>(op.branch) | KeywordCode(op.disp_size) << 2 |
                                              (keyword >> 2) << 4);
    if (more != 0) desc |= kMore;
    Put(body, desc);
    if (more != 0) Put(body, more);
    if (op.type == OperandType::kRegister) Put(body, PackReg(op.reg));
    if (op.type == OperandType::kMemory) {
      Put(body, op.override_byte);
      Put(body, op.reg_count);
      for (int i = 0; i < op.reg_count; ++i)
        Put(body, static_cast<uint8_t>(PackReg(op.regs[i].reg) | (op.regs[i].scaled ? 0x80 : 0)));
    }
    if (desc & kValue) exprs.push_back(op.value);
    if (desc & kAux) exprs.push_back(op.aux);
  }
  if (!(flags & kHasExtra)) return;
  const StatementExtra& x = *s.extra;
  Put(body, static_cast<uint32_t>(x.items.size()));
  for (const DataItem& item : x.items) {
    Put(body, static_cast<uint8_t>(item.kind));
    switch (item.kind) {
      case DataItemKind::kString:
        Put(body, item.begin);
        Put(body, item.length);
        break;
      case DataItemKind::kWide: Put(body, item.wide); break;
      case DataItemKind::kFloat: Put(body, item.real); break;
      case DataItemKind::kValue: exprs.push_back(item.value); break;
      case DataItemKind::kUninitialized: break;
    }
  }
  Put(body, static_cast<uint32_t>(x.text.size()));
  body.Append(x.text.data(), x.text.size());
  if (flags & kHasInner) PackBody(*x.inner, exprs, body);
}

// Reads a body back; `exprs` is where its expressions stand, taken in order.
const uint8_t* UnpackBody(const uint8_t* p, const uint8_t* packed, uint32_t& next_expr, Statement& s, int depth);

// Unpacked statements, one per nesting of times, kept so that their buffers
// are reused.
Statement& Scratch(int depth) {
  static thread_local std::vector<std::unique_ptr<Statement>> pool;
  while (pool.size() <= static_cast<size_t>(depth)) pool.push_back(std::make_unique<Statement>());
  return *pool[static_cast<size_t>(depth)];
}

const uint8_t* UnpackBody(const uint8_t* p, const uint8_t* packed, uint32_t& next_expr, Statement& s, int depth) {
  s.kind = static_cast<StatementKind>(Get<uint8_t>(p));
  const uint8_t flags = Get<uint8_t>(p);
  s.op_count = static_cast<uint8_t>(flags >> kOpCountShift);
  s.unit = (flags & kHasUnit) ? Get<uint8_t>(p) : 0;
  s.prefixes = 0;
  s.override_count = 0;
  if (flags & kHasPrefixes) {
    s.prefixes = Get<uint16_t>(p);
    s.override_count = Get<uint8_t>(p);
    for (int i = 0; i < s.override_count && i < static_cast<int>(sizeof s.overrides); ++i)
      s.overrides[i] = Get<uint8_t>(p);
  }
  s.label_entry = (flags & kHasLabel) ? Get<uint32_t>(p) : UINT32_MAX;
  s.info = (flags & kHasInfo) ? &MnemonicById(Get<uint16_t>(p)) : nullptr;
  for (int i = 0; i < 3; ++i) {
    Operand& op = s.ops[i];
    op = Operand{};
    if (i >= PackedOperands(s.op_count)) continue;
    const uint8_t desc = Get<uint8_t>(p);
    op.type = static_cast<OperandType>(desc & 7);
    op.keyword = kKeywords[(desc >> 3) & 3];
    if (desc & kMore) {
      const uint8_t more = Get<uint8_t>(p);
      op.branch = static_cast<BranchKeyword>(more & 3);
      op.disp_size = kKeywords[(more >> 2) & 3];
      if (more & 0x10) op.keyword = kKeywords[4 | ((desc >> 3) & 3)];
    }
    if (op.type == OperandType::kRegister) op.reg = UnpackReg(Get<uint8_t>(p));
    if (op.type == OperandType::kMemory) {
      op.override_byte = Get<uint8_t>(p);
      op.reg_count = Get<uint8_t>(p);
      for (int i = 0; i < op.reg_count; ++i) {
        const uint8_t r = Get<uint8_t>(p);
        op.regs[i].reg = UnpackReg(r & 0x7F);
        op.regs[i].scaled = (r & 0x80) != 0;
      }
    }
    if (desc & kValue) op.value = PackedExpr(packed, next_expr++);
    if (desc & kAux) op.aux = PackedExpr(packed, next_expr++);
  }
  if (!(flags & kHasExtra)) {
    if (s.extra) {
      s.extra->items.clear();
      s.extra->text.clear();
      s.extra->inner = nullptr;
    }
    return p;
  }
  StatementExtra& x = s.Extra();
  const uint32_t items = Get<uint32_t>(p);
  x.items.resize(items);
  for (DataItem& item : x.items) {
    item = DataItem{};
    item.kind = static_cast<DataItemKind>(Get<uint8_t>(p));
    switch (item.kind) {
      case DataItemKind::kString:
        item.begin = Get<uint32_t>(p);
        item.length = Get<uint32_t>(p);
        break;
      case DataItemKind::kWide: item.wide = Get<uint64_t>(p); break;
      case DataItemKind::kFloat: item.real = Get<FloatValue>(p); break;
      case DataItemKind::kValue: item.value = PackedExpr(packed, next_expr++); break;
      case DataItemKind::kUninitialized: break;
    }
  }
  const uint32_t text = Get<uint32_t>(p);
  x.text.assign(reinterpret_cast<const char*>(p), text);
  p += text;
  if (flags & kHasInner) {
    // The repeated statement lives in the scratch of the next depth; the
    // outer one points at it without owning it for longer than this call.
    Statement& inner = Scratch(depth + 1);
    p = UnpackBody(p, packed, next_expr, inner, depth + 1);
    x.inner = &inner;
  }
  return p;
}

}  // namespace

uint32_t PackedArena::Allocate(size_t size, uint8_t*& at) {
  if (used_ + size > kBlockSize) {
    // A new block; one statement larger than a block has one of its own.
    if (blocks_.size() >= (size_t{1} << (32 - kBlockBits))) throw std::bad_alloc();
    const size_t bytes = std::max(size, kBlockSize);
    blocks_.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[bytes]));
    room::Ahead(blocks_.back().get(), bytes);
    used_ = 0;
  }
  const uint32_t offset = static_cast<uint32_t>(((blocks_.size() - 1) << kBlockBits) | used_);
  at = blocks_.back().get() + used_;
  used_ = size > kBlockSize ? kBlockSize : used_ + size;
  return offset;
}

namespace {

// The count, the expressions and the body of a statement, in one piece of a
// whole number of four bytes (size() of them), and where its label's entry
// stands in it (-1: it has none).
struct Packing {
  std::vector<Expr> exprs;
  ByteSink body;
  size_t label_at = SIZE_MAX;  // in the body
  size_t size() const { return (sizeof(uint32_t) + exprs.size() * sizeof(Expr) + body.size() + 3) / 4 * 4; }
  int32_t Label() const {
    return label_at == SIZE_MAX ? -1 : static_cast<int32_t>(sizeof(uint32_t) + exprs.size() * sizeof(Expr) + label_at);
  }
  void Write(uint8_t* at) const {
    const uint32_t count = static_cast<uint32_t>(exprs.size());
    std::memcpy(at, &count, sizeof count);
    if (count != 0) std::memcpy(at + sizeof count, exprs.data(), count * sizeof(Expr));
    std::memcpy(at + sizeof count + count * sizeof(Expr), body.data(), body.size());
  }
};

// Kept from call to call: a statement costs no allocation here.
Packing& Pack(const Statement& s) {
  static thread_local Packing packing;
  packing.exprs.clear();
  packing.body.Clear();
  packing.label_at = SIZE_MAX;
  PackBody(s, packing.exprs, packing.body, &packing.label_at);
  return packing;
}

}  // namespace

uint32_t PackStatement(const Statement& s, PackedArena& arena) {
  const Packing& packing = Pack(s);
  uint8_t* p;
  const uint32_t offset = arena.Allocate(packing.size(), p);
  packing.Write(p);
  return offset;
}

int32_t PackStatement(const Statement& s, std::vector<uint8_t>& out) {
  const Packing& packing = Pack(s);
  const size_t at = out.size();
  out.resize(at + packing.size());
  packing.Write(out.data() + at);
  return packing.Label();
}

uint32_t CopyPackedStatement(std::span<const uint8_t> packed, int32_t label_at, uint32_t node_offset,
                             uint32_t label, PackedArena& arena) {
  const bool drop = label_at >= 0 && label == UINT32_MAX;
  uint8_t* p;
  const uint32_t offset = arena.Allocate(packed.size() - (drop ? sizeof label : 0), p);
  if (drop) {
    // Without its label: the flag cleared, the entry's bytes left out.
    const size_t at = static_cast<size_t>(label_at);
    std::memcpy(p, packed.data(), at);
    std::memcpy(p + at, packed.data() + at + sizeof label, packed.size() - at - sizeof label);
    p[sizeof(uint32_t) + PackedExprCount(p) * sizeof(Expr) + 1] &= static_cast<uint8_t>(~kHasLabel);
  } else {
    std::memcpy(p, packed.data(), packed.size());
    if (label_at >= 0) std::memcpy(p + label_at, &label, sizeof label);
  }
  const uint32_t count = PackedExprCount(p);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* at = p + sizeof count + i * sizeof(Expr);
    Expr e;
    std::memcpy(&e, at, sizeof e);
    if (e.empty()) continue;
    e.first += node_offset;
    std::memcpy(at, &e, sizeof e);
  }
  return offset;
}

uint32_t PackedExprCount(const uint8_t* packed) {
  uint32_t n;
  std::memcpy(&n, packed, sizeof n);
  return n;
}

Expr PackedExpr(const uint8_t* packed, uint32_t i) {
  Expr e;
  std::memcpy(&e, packed + sizeof(uint32_t) + i * sizeof(Expr), sizeof e);
  return e;
}

uint32_t PackedLabel(const uint8_t* packed) {
  const uint8_t* p = packed + sizeof(uint32_t) + PackedExprCount(packed) * sizeof(Expr);
  ++p;  // the kind
  const uint8_t flags = Get<uint8_t>(p);
  if (!(flags & kHasLabel)) return UINT32_MAX;
  if (flags & kHasUnit) ++p;
  if (flags & kHasPrefixes) {
    p += sizeof(uint16_t);
    p += 1 + *p;
  }
  return Get<uint32_t>(p);
}

const Statement& UnpackStatement(const uint8_t* packed) {
  Statement& s = Scratch(0);
  uint32_t next_expr = 0;
  const uint8_t* body = packed + sizeof(uint32_t) + PackedExprCount(packed) * sizeof(Expr);
  UnpackBody(body, packed, next_expr, s, 0);
  return s;
}

}  // namespace vesk
