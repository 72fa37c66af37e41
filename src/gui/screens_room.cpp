// The room view: its header and banner, the chat and its composer, and the
// players panel.
#include <algorithm>
#include <array>
#include <cstdio>

#include "gui/texts.h"
#include "gui/view.h"

namespace gui {

// --- room view -------------------------------------------------------------

void View::drawRoomView(Canvas& c, const Layout& l, std::int32_t W, std::int32_t H,
                        const RoomSnapshot& room) {
  drawTopHeader(c, l, room);
  if (l.hasBanner) drawBanner(c, l, room);
  drawChatArea(c, l, room);
  drawPlayersPanel(c, l, W, H, room);
}

void View::drawTopHeader(Canvas& c, const Layout& l, const RoomSnapshot& room) {
  c.FillSolid({l.centerLeft, l.headerHeight, l.centerRight, l.headerHeight + 1}, colBorder);
  const std::int32_t top = l.headerHeight / 2 - scale(32) / 2;
  const std::int32_t bottom = l.headerHeight / 2 + scale(32) / 2;
  const Rect power = {l.centerRight - scale(24) - scale(124), top, l.centerRight - scale(24), bottom};
  const bool power_hover = addHit(power, HitKind::hitPower);
  if (room.Active()) {
    drawSecondaryBtn(c, power, "Отключиться", FontId::SmallBold, colText, power_hover);
  } else {
    drawPrimaryBtn(c, power, "Подключиться", FontId::SmallBold, power_hover);
  }

  // The nickname gives way first: the pill shrinks (its name cut with an
  // ellipsis) before the room name or the status line would be cut.
  const std::string name = displayNickname(nickname_);
  const HeaderStatus status = headerStatus(room, state_.selfIPCopied);
  const std::int32_t text_left = l.centerLeft + scale(24);
  const std::int32_t status_w = scale(13) + c.MeasureWidth(status.text, FontId::Small) + scale(4);
  const std::int32_t left_w = std::max(c.MeasureWidth(room.DisplayName, FontId::RoomTitle), status_w);
  const std::int32_t natural_w =
      std::clamp(c.MeasureWidth(name, FontId::Small) + scale(26), scale(60), scale(160));
  const std::int32_t room_w = power.Left - scale(8) - (text_left + left_w + scale(16));
  const std::int32_t pill_w = std::clamp(room_w, scale(60), natural_w);
  const Rect pill = {power.Left - scale(8) - pill_w, top, power.Left - scale(8), bottom};
  const bool pill_hover = addHit(pill, HitKind::hitNickname);
  c.RoundRect(pill, scale(8), pill_hover ? colHover : colSurface, colBorder, true);
  c.Text(name, {pill.Left + scale(12), top, pill.Right - scale(12), bottom}, FontId::Small, colTextDim,
         kTextCentreEllipsis);

  c.Text(room.DisplayName, {l.centerLeft + scale(24), scale(7), pill.Left - scale(16), scale(28)},
         FontId::RoomTitle, colText, kTextLeftEllipsis);

  c.Circle(l.centerLeft + scale(24) + scale(4), scale(37), scale(3) + 1, status.colour, 0, 0);
  const std::int32_t x = l.centerLeft + scale(24) + scale(13);
  const std::int32_t x2 =
      std::min(pill.Left - scale(16), x + c.MeasureWidth(status.text, FontId::Small) + scale(4));
  const Rect text_rc = {x, scale(28), x2, scale(47)};
  Colour colour = colTextDim;
  if (status.copyable) {
    const bool hovered = addHit(text_rc, HitKind::hitCopySelfIP);
    colour = state_.selfIPCopied ? colGreen : hovered ? colText : colTextDim;
  }
  c.Text(status.text, text_rc, FontId::Small, colour, kTextLeftEllipsis);
}

void View::drawBanner(Canvas& c, const Layout& l, const RoomSnapshot& room) {
  const BannerInfo info = bannerInfo(state_.roomNotice, room, serverLabel());
  const Colour colour = info.isError ? colRed : colAmber;
  const Rect& b = l.banner;
  c.RoundRect(b, scale(8), colSurface, colBorder, true);
  Rect text = bannerTextRect(b, dpi_);
  const std::string_view shown = breakLongWords(info.text, text.Width(), FontId::Small, c);
  const std::int32_t h = std::min(c.MeasureWrappedHeight(shown, text.Width(), FontId::Small), text.Height());
  text.Top += (text.Height() - h) / 2;
  text.Bottom = text.Top + h;
  // The dot stands by the first line (a line of the small font is about
  // 16 pixels at 96 dpi).
  c.Circle(b.Left + scale(14), text.Top + std::min(h, scale(16)) / 2, scale(3) + 1, colour, 0, 0);
  c.PushClip(b);
  c.Text(shown, text, FontId::Small, colour, kTextWrap);
  c.PopClip();
}

void View::systemLineText(const ChatLine& line) {
  scratch_.assign(line.Text);
  scratch_ += "  ·  ";
  scratch_ += chatTimeText(line, std::chrono::system_clock::now());
}

void View::drawChatArea(Canvas& c, const Layout& lay, const RoomSnapshot& room) {
  const std::int32_t l = lay.centerLeft + scale(24);
  const std::int32_t r = lay.centerRight - scale(24);
  const std::int32_t width = r - l;
  rooms_.ChatEntries(room.ID, &chat_);
  const std::int64_t total = measureChatBlocks(c, room.ID, width);
  if (blocks_.empty()) {
    c.Text(room.Active() ? "Сообщений пока нет." : "Подключитесь к комнате, чтобы общаться в чате.",
           {l, lay.contentTop, r, lay.composerTop}, FontId::Body, colTextMuted, kTextCentre);
  } else {
    drawChatLines(c, lay, l, r, total);
  }
  drawComposer(c, lay, room);
}

std::int64_t View::measureChatBlocks(Canvas& c, const std::string& room_id, std::int32_t width) {
  // Wrapped heights: reuse the cached ones of this room, width and DPI; the
  // log only appends and drops its oldest lines, so both lists are in Seq
  // order and one merge pass pairs them.
  if (wrap_.room != room_id || wrap_.width != width || wrap_.dpi != dpi_) {
    wrap_.room = room_id;
    wrap_.width = width;
    wrap_.dpi = dpi_;
    wrap_.heights.clear();
  }
  wrap_.next.clear();
  blocks_.clear();
  std::size_t cursor = 0;
  std::int64_t total = 0;
  for (const ChatLine& line : chat_) {
    while (cursor < wrap_.heights.size() && wrap_.heights[cursor].seq < line.Seq) ++cursor;
    if (cursor < wrap_.heights.size() && wrap_.heights[cursor].seq == line.Seq &&
        wrap_.heights[cursor].bytes == line.Text.size()) {
      wrap_.next.push_back(std::move(wrap_.heights[cursor]));
    } else {
      // A system line is drawn with its time appended: measure what is
      // drawn, or a line that the time pushes onto one more row is cut off.
      // Words wider than the column (an address, a link) are broken.
      if (line.System) systemLineText(line);
      const FontId font = line.System ? FontId::Small : FontId::Body;
      const std::string_view text = line.System ? std::string_view(scratch_) : std::string_view(line.Text);
      const std::string_view drawn = breakLongWords(text, width, font, c);
      WrapCache::Entry entry{line.Seq, line.Text.size(), c.MeasureWrappedHeight(drawn, width, font), {}};
      if (drawn.data() != text.data()) entry.broken.assign(drawn);
      wrap_.next.push_back(std::move(entry));
    }
    const std::int32_t body = wrap_.next.back().height;
    const std::int32_t height = line.System ? body + scale(8) : body + scale(20) + scale(14);
    blocks_.push_back({&line, height, body});
    total += height;
  }
  wrap_.heights.swap(wrap_.next);
  return total;
}

void View::drawChatLines(Canvas& c, const Layout& lay, std::int32_t l, std::int32_t r, std::int64_t total) {
  const std::int64_t visible = lay.composerTop - lay.contentTop - scale(16);
  const std::int64_t max_scroll = std::max<std::int64_t>(total - visible, 0);
  state_.chatScroll = static_cast<std::int32_t>(std::clamp<std::int64_t>(state_.chatScroll, 0, max_scroll));
  c.PushClip({lay.centerLeft, lay.contentTop, lay.centerRight, lay.composerTop});
  const auto now = std::chrono::system_clock::now();
  std::int64_t y = total < visible
                       ? lay.contentTop + scale(12)
                       : static_cast<std::int64_t>(lay.composerTop) + state_.chatScroll - scale(8) - total;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const ChatBlock& block = blocks_[i];
    const auto yi = static_cast<std::int32_t>(y);
    if (y + block.height >= lay.contentTop && y <= lay.composerTop) {
      const ChatLine& msg = *block.msg;
      const std::string& broken = wrap_.heights[i].broken;
      // The line's menu copies it.
      addHit({l, std::max(yi, lay.contentTop), r, std::min(yi + block.height, lay.composerTop)},
             HitKind::hitChatLine, std::to_string(msg.Seq), static_cast<int>(i));
      // Lines kept from an earlier run are dimmed: history, not this
      // session's talk.
      const bool old = msg.History;
      if (msg.System) {
        if (broken.empty()) systemLineText(msg);
        c.Text(broken.empty() ? std::string_view(scratch_) : std::string_view(broken),
               {l, yi + scale(2), r, yi + block.height}, FontId::Small, old ? colHistoryFaint : colTextMuted,
               kTextWrap);
      } else {
        const std::string time = chatTimeText(msg, now);
        const std::string sender = chatSenderText(msg);
        const int w = c.MeasureWidth(sender, FontId::Button);
        c.Text(sender, {l, yi, l + w + scale(4), yi + scale(20)}, FontId::Button, old ? colTextDim : colText,
               kTextLeft);
        c.Text(time, {l + w + scale(10), yi, r, yi + scale(20)}, FontId::Small,
               old ? colHistoryFaint : colTextMuted, kTextLeft);
        c.Text(broken.empty() ? std::string_view(msg.Text) : std::string_view(broken),
               {l, yi + scale(21), r, yi + scale(21) + block.bodyH + scale(2)}, FontId::Body,
               old ? colTextMuted : colChatText, kTextWrap);
      }
    }
    y += block.height;
  }
  c.PopClip();
}

void View::drawComposer(Canvas& c, const Layout& lay, const RoomSnapshot& room) {
  c.FillSolid({lay.centerLeft, lay.composerTop, lay.centerRight, lay.composerTop + 1}, colBorder);
  c.RoundRect(lay.inputFrame, scale(8), colSurface, colBorder, true);
  markEditFrame(EditId::ChatInput, lay.inputFrame);
  if (room.Phase == rooms::RoomPhase::kConnected) {
    drawSecondaryBtn(c, lay.sendButton, "Отправить", FontId::Small, colText,
                     addHit(lay.sendButton, HitKind::hitSendChat));
  } else {
    drawButton(c, lay.sendButton, "Отправить", FontId::Small, colSurface, colSurface, colBorder, colTextMuted,
               scale(8), false);
  }
}

void View::drawPlayersPanel(Canvas& c, const Layout& lay, std::int32_t W, std::int32_t H,
                            const RoomSnapshot& room) {
  const std::int32_t l = lay.playersLeft + scale(16);
  const std::int32_t r = W - scale(16);
  c.FillSolid({lay.playersLeft - 1, 0, lay.playersLeft, H}, colBorder);
  c.FillSolid({lay.playersLeft, lay.headerHeight, W, lay.headerHeight + 1}, colBorder);
  c.Text("ИГРОКИ", {l, 0, r - scale(40), lay.headerHeight}, FontId::Caps, colTextMuted, kTextLeft);
  c.Text(participantCounterBadge(room), {r - scale(40), 0, r, lay.headerHeight}, FontId::Small, colTextMuted,
         kTextRight);

  // "Пригласить" at the foot, level with the chat's composer; the list
  // stops above it.
  c.FillSolid({lay.playersLeft, lay.composerTop, W, lay.composerTop + 1}, colBorder);
  const Rect invite = {l, lay.sendButton.Top, r, lay.sendButton.Bottom};
  const bool invite_hover = addHit(invite, HitKind::hitInvite);
  if (state_.inviteCopied) {
    drawSecondaryBtn(c, invite, kTextCopied, FontId::SmallBold, colGreen, invite_hover);
  } else {
    drawSecondaryBtn(c, invite, kTextInvite, FontId::SmallBold, colText, invite_hover);
  }
  const std::int32_t list_bottom = lay.composerTop - scale(4);

  std::int32_t y = lay.headerHeight + scale(12);
  if (!room.Active()) {
    c.Text("Вы не подключены", {l, y, r, y + scale(32)}, FontId::Small, colTextMuted, kTextLeft);
    return;
  }
  const bool muted = voice_.Muted();
  const bool deafened = voice_.Deafened();
  const bool glowing = !muted && !deafened && voice_.Running() && voice_.IsLocalSpeaking();
  const VoiceNote note = voiceNote(room, gameRoomBesides(room), voice_.SessionState(), muted, deafened);
  const bool noted = !note.text.empty();
  statusDot(c, l + scale(5), y + scale(32) / 2 - (noted ? scale(3) : 0),
            muted || deafened ? colRed : colGreen, glowing);
  scratch_ = displayNickname(nickname_);
  scratch_ += " (вы)";
  c.Text(scratch_, {l + scale(18), y, r, y + scale(noted ? 26 : 32)}, FontId::Body, colText,
         kTextLeftEllipsis);
  if (noted) {
    // What is off for voice, under the name; its detail on hover.
    const Rect zone = {l + scale(18), y + scale(22), r, y + scale(40)};
    const bool hovered = addHit(zone, HitKind::hitSelfVoice);
    c.Text(note.text, zone, FontId::Small, note.colour, kTextLeftEllipsis);
    if (hovered) tooltip_ = {true, zone, {note.detail}};
    y += scale(44);
  } else {
    y += scale(32);
  }

  if (room.Peers.empty()) {
    c.Text("Ожидание игроков…", {l, y + scale(6), r, y + scale(32)}, FontId::Small, colTextMuted, kTextLeft);
    return;
  }
  int index = 0;
  for (const client::PeerSnapshot& peer : room.Peers) {
    if (y + scale(60) > list_bottom) break;
    const auto [volume, peer_muted] = voice_.PeerVolume(peer.ID);
    const bool speaking = voice_.IsPeerSpeaking(peer.ID);
    statusDot(c, l + scale(5), y + scale(13), peerStateDot(peer.State, peer_muted), speaking && !peer_muted);

    const PeerNames names = peerNames(peer);
    std::array<char, 32> rtt{};
    if (peer.RTTMs > 0) std::snprintf(rtt.data(), rtt.size(), "%lld мс", static_cast<long long>(peer.RTTMs));
    const int w = c.MeasureWidth(rtt.data(), FontId::Small);

    // The name and what is beneath it are one zone: a click copies the
    // address, the mouse over it shows the route.
    const Rect copy = {l + scale(18), y + scale(2), r - w - scale(6), y + scale(36)};
    const bool copy_hover = addHit(copy, HitKind::hitCopyPeerIP, peer.ID, index);
    const Rect name = {copy.Left, y + scale(2), copy.Right, y + scale(22)};
    if (peer.ID == state_.copiedPeerID) {
      c.Text("Скопировано ✓", name, FontId::Body, colGreen, kTextLeftEllipsis);
    } else {
      c.Text(names.name, name, FontId::Body, copy_hover ? colTextDim : colText, kTextLeftEllipsis);
    }
    if (!names.beneath.empty()) {
      c.Text(names.beneath, {copy.Left, y + scale(21), copy.Right, y + scale(36)}, FontId::Small,
             colTextMuted, kTextLeftEllipsis);
    }
    if (copy_hover) tooltip_ = {true, copy, peerTooltip(peer)};
    c.Text(rtt.data(), {r - w - scale(6), y + scale(2), r, y + scale(22)}, FontId::Small, colTextMuted,
           kTextRight);

    const Rect mute = {r - scale(34), y + scale(36), r, y + scale(56)};
    const bool mute_hover = addHit(mute, HitKind::hitPeerMute, peer.ID, index);
    std::array<char, 16> pct{};
    std::snprintf(pct.data(), pct.size(), "%d%%", volume);
    c.Text(peer_muted ? std::string_view("выкл.") : std::string_view(pct.data()), mute, FontId::Caps,
           peer_muted   ? colRed
           : mute_hover ? colText
                        : colTextMuted,
           kTextRight);

    const Rect slider = {l + scale(12), y + scale(36), r - scale(34) - scale(4), y + scale(56)};
    const bool slider_hover = addHit(slider, HitKind::hitPeerVolume, peer.ID, index);
    const bool dragging = state_.dragKind == HitKind::hitPeerVolume && state_.dragID == peer.ID;
    drawDarkSlider(c, slider, volume, peer_muted, slider_hover || dragging);
    y += scale(60);
    ++index;
  }
}

std::string_view View::gameRoomBesides(const RoomSnapshot& room) const {
  for (const RoomSnapshot& other : snapshots_) {
    if (other.ID != room.ID && other.Active() && other.ActiveGame) return other.DisplayName;
  }
  return {};
}

}  // namespace gui
