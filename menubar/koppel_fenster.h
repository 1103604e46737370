// The pairing window: the QR code with the service's address and token, the address as
// selectable text, the copy button and the state line — or, while there is nothing to pair
// with, the set-up block — and the log of the last lifecycle operation. It redraws from its
// model whenever the model announces a change.
#pragma once

#include "menubar/fenster_modell.h"

#include <QPalette>
#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTextEdit;

class KoppelFenster : public QWidget {
    Q_OBJECT

  public:
    // The window's fixed width in points, its inner margin, the spacing of its stack, the side
    // of the shown QR code and its corner radius.
    static constexpr int breite = 380;
    static constexpr int rand = 24;
    static constexpr int abstand = 14;
    static constexpr int qrSeite = 300;
    static constexpr int qrRadius = 8;

    // A window over `m` (which must outlive it); title "Tovan-Dienst", fixed size, hidden (not
    // destroyed) when closed.
    explicit KoppelFenster(FensterModell& m, QWidget* eltern = nullptr);

    // Whether the pairing block (QR code, address, copy button) is shown: there is an image
    // and the state is set up. Otherwise the set-up block is.
    bool zeigtKopplung() const;

    // The light and the dark window palette, for drawing the window outside the application.
    static QPalette palette(bool dunkel);

    // The parts tests look at.
    QPushButton* kopierKnopf() const { return kopieren_; }
    QPushButton* einrichtKnopf() const { return einrichten_; }
    QLabel* zustandText() const { return zustandText_; }
    QPlainTextEdit* logFeld() const { return log_; }
    QTextEdit* adressFeld() const { return adresse_; }

    // The copy key (Command/Ctrl-C): the selection of the log or the address when that field
    // has the focus and a selection; otherwise the pairing link, when the copy button may.
    void kopierTaste();

    // Moves the shown window, with its frame, into the available area of its screen where it
    // reaches past it (after it has grown).
    void imSchirmHalten();
    QWidget* logBereich() const { return logBereich_; }

  protected:
    void changeEvent(QEvent* ereignis) override;

  private:
    void neuZeichnen();
    // The fixed size from the shown parts: 380 wide, as high as they need; kept on screen.
    void groesseAnpassen();
    void faerben();

    FensterModell& m_;
    QWidget* qr_ = nullptr;
    QLabel* hinweis_ = nullptr;
    QTextEdit* adresse_ = nullptr;
    QWidget* knopfZeile_ = nullptr;
    QPushButton* kopieren_ = nullptr;
    QLabel* zustandSymbol_ = nullptr;
    QLabel* zustandText_ = nullptr;
    QLabel* einrichtSymbol_ = nullptr;
    QLabel* einrichtText_ = nullptr;
    QPushButton* einrichten_ = nullptr;
    QWidget* logBereich_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
    QWidget* einrichtSymbolRahmen_ = nullptr;
};
