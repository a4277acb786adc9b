// The circuit panels by themselves: which picture and caption each setter leads to.
#include "devicewin/Panels.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace kelcon;

namespace {

// Disabling swaps the caption for the off caption but keeps the earlier one. Disabling a second
// time must not overwrite the saved caption with the off caption, so re-enabling still restores
// the caption set first and shows the pump picture again.
TEST(KonturPanel, SwitchingOffKeepsTheCaptionForTheWayBack) {
    TKonturPanel p;
    p.setTitle(QStringLiteral("2 контур: Вентиляция"));
    p.SetKonturEnable(true);
    p.SetKonturEnable(false);
    EXPECT_EQ(p.title(), QStringLiteral("контур выключен"));
    EXPECT_TRUE(p.pumpPicture()->isHidden());
    p.SetKonturEnable(false); // applied again: still the saved caption
    p.SetKonturEnable(true);
    EXPECT_EQ(p.title(), QStringLiteral("2 контур: Вентиляция"));
    EXPECT_FALSE(p.pumpPicture()->isHidden());
}

// Each case starts from a fresh enabled panel, so the settings from one case never carry into the
// next. The expected pump and valve picture names are compared as plain strings.
TEST(KonturPanel, PicturesFollowPumpsValvesAndTheHotWaterSet) {
    struct Case {
        const char* name;
        std::function<void(TKonturPanel&)> act;
        const char* pump;
        const char* valve;
    };
    const std::vector<Case> cases = {
        {"one pump, pump 2 running shows the stopped single pump",
         [](TKonturPanel& p) {
             p.SetDvaNasosa(false);
             p.SetVklNasos2();
         },
         "NASOS0_OF1", "KLAP3H_OFF"},
        {"two pumps, pump 2 running",
         [](TKonturPanel& p) {
             p.SetDvaNasosa(true);
             p.SetVklNasos2();
         },
         "NASOS2_OF2", "KLAP3H_OFF"},
        {"two-way valve opening",
         [](TKonturPanel& p) {
             p.SetDiskr(true);
             p.SetKlapOtkr();
         },
         "NASOS0_OF1", "KLAP2H_OTKR"},
        {"no valve ignores the valve's moves",
         [](TKonturPanel& p) {
             p.SetKlapNo(true);
             p.SetKlapZakr();
         },
         "NASOS0_OF1", "KLAP_NO"},
        {"hot-water set: no-valve is cleared and ignored",
         [](TKonturPanel& p) {
             // The second SetKlapNo(true) comes after the hot-water set is chosen and is expected
             // to have no effect: the valve picture is GVSKLAP3H_OFF, not KLAP_NO.
             p.SetKlapNo(true);
             p.SetKonturGVS(true);
             p.SetKlapNo(true);
             p.SetVklNasos1();
         },
         "GVSNASOS1_OF1", "GVSKLAP3H_OFF"},
        {"back to the heating set",
         [](TKonturPanel& p) {
             // Two pumps are set before the round trip through the hot-water set, so returning to
             // heating must give the two-pump stopped picture NASOS0_OF2.
             p.SetDvaNasosa(true);
             p.SetKonturGVS(true);
             p.SetKonturGVS(false);
         },
         "NASOS0_OF2", "KLAP3H_OFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKonturPanel p;
        p.SetKonturEnable(true);
        c.act(p);
        EXPECT_EQ(p.pumpPicture()->picture(), QString::fromUtf8(c.pump));
        EXPECT_EQ(p.valvePicture()->picture(), QString::fromUtf8(c.valve));
    }
    // This separate panel checks that choosing the hot-water set clears the KlapNo flag itself,
    // not only the valve picture.
    TKonturPanel gvs;
    gvs.SetKlapNo(true);
    gvs.SetKonturGVS(true);
    EXPECT_FALSE(gvs.KlapNo());
}

TEST(KonturPanel, TemperaturesAndTheBlinkingStartUp) {
    TKonturPanel p;
    p.SetKonturEnable(true);
    p.SetTempObrat(40);
    p.SetTempPodac(62);
    EXPECT_TRUE(p.podacLabel()->isVisibleTo(&p));
    EXPECT_EQ(p.podacLabel()->text(), QStringLiteral("62°C"));
    EXPECT_EQ(p.obratLabel()->text(), QStringLiteral("40°C"));
    // A supply reading of 150 hides both the supply and the return labels.
    p.SetTempPodac(150);
    EXPECT_FALSE(p.podacLabel()->isVisibleTo(&p));
    EXPECT_FALSE(p.obratLabel()->isVisibleTo(&p));
    p.SetTempPodac(250); // a byte read signed: -6
    // 250 read as a signed byte is 250 - 256 = -6, and the label shows that number.
    EXPECT_EQ(p.podacLabel()->text(), QStringLiteral("-6°C"));

    p.SetZapusk(true);
    // TelTimer is called directly instead of waiting for a timer. Each call flips the start-up
    // label, so two calls leave it in opposite states.
    p.TelTimer();
    const bool first = p.zapuskLabel()->isVisibleTo(&p);
    p.TelTimer();
    EXPECT_NE(p.zapuskLabel()->isVisibleTo(&p), first);
    p.SetZapusk(false);
    p.TelTimer();
    EXPECT_FALSE(p.zapuskLabel()->isVisibleTo(&p));
}

// The panel starts with the unused caption. With two boilers that are not single-stage, boiler 2
// and its second stage both show. In reserve mode KolKotlov reports one boiler while boiler 2's
// picture stays, its second stage hides and the reserve label appears.
TEST(Kotl2Panel, ReserveBoilerAndStages) {
    TKotl2Panel p;
    EXPECT_EQ(p.title(), QStringLiteral("котловой контур не используется"));
    p.SetKotelOdnStup(false);
    p.SetKolKotl(2);
    p.SetTempPodac(72); // the first reading switches the panel on
    EXPECT_EQ(p.title(), QStringLiteral("котловой контур"));
    EXPECT_TRUE(p.kotel(1)->isVisibleTo(&p));
    EXPECT_TRUE(p.stup2(1)->isVisibleTo(&p));
    p.SetReserv(true);
    EXPECT_EQ(p.KolKotlov(), 1);
    EXPECT_TRUE(p.kotel(1)->isVisibleTo(&p));
    EXPECT_FALSE(p.stup2(1)->isVisibleTo(&p));
    EXPECT_TRUE(p.reservLabel()->isVisibleTo(&p));
    p.SetVklKot1(true);
    p.SetVklStup2Kot1(true);
    // Boiler 1 and its second stage are index 0 in kotel() and stup2().
    EXPECT_EQ(p.kotel(0)->picture(), QStringLiteral("BASE2KOTEL_ON"));
    EXPECT_EQ(p.stup2(0)->picture(), QStringLiteral("GOREL2_ON"));
    // A supply sensor that stops reading does not keep its last number.
    p.SetTempPodac(150);
    EXPECT_FALSE(p.podacLabel()->isVisibleTo(&p));
    // The label text is reset to dashes rather than keeping the last number.
    EXPECT_EQ(p.podacLabel()->text(), QStringLiteral("--°C"));
}

TEST(GVSPanel, FirstReadingSwitchesOnAndRecirculationAppearsOnItsFirstChange) {
    TGVSPanel p;
    EXPECT_EQ(p.title(), QStringLiteral("контур не используется"));
    // A reading of 150 does not switch the panel on; the reading of 56 does.
    p.SetTempGVS(150);
    EXPECT_FALSE(p.KonturEnable());
    p.SetTempGVS(56);
    EXPECT_TRUE(p.KonturEnable());
    EXPECT_EQ(p.title(), QStringLiteral("контур ГВС"));
    EXPECT_TRUE(p.gvsLabel()->isVisibleTo(&p));
    EXPECT_EQ(p.recPicture()->picture(), QStringLiteral("GVSNASREC_NO"));
    // False is the starting state, so it is no change and the picture stays GVSNASREC_NO. Only
    // true switches it.
    p.SetVklNasRec(false);
    EXPECT_EQ(p.recPicture()->picture(), QStringLiteral("GVSNASREC_NO"));
    p.SetVklNasRec(true);
    EXPECT_EQ(p.recPicture()->picture(), QStringLiteral("GVSNASREC_ON"));
    p.SetVklNasGVS(true);
    EXPECT_EQ(p.gvsPicture()->picture(), QStringLiteral("GVSNAS_ON"));
    p.SetTempGVS(150);
    EXPECT_FALSE(p.gvsLabel()->isVisibleTo(&p));
}

} // namespace
