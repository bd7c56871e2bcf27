import './fonts.css';
import './styles.css';
import { startPage } from './boot';
import { adoptLaunchSession } from './bridge';

const container = document.getElementById('root');
if (container === null) throw new Error('the page has no #root element');
adoptLaunchSession();
startPage(container, window.location.hash);
